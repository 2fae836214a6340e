/*
 * Feeds generated frame records to an encoder process from a background thread, and decodes the
 * packets a client collected. The constructor starts the thread, which renders, writes and sleeps
 * until stop() or a failed write. Commands from a test share the encoder's input with the frames
 * under one mutex.
 */
#include "support/frame_feeder.h"

#include <optional>
#include <random>

#include "zorvane-client/records.h"
#include "zorvane-client/test_pattern.h"

namespace zorvane::test {

FrameFeeder::FrameFeeder(EncoderProcess& encoder, int width, int height, std::chrono::milliseconds interval,
                         Content content)
    : encoder_(encoder),
      width_(width),
      height_(height),
      interval_(interval),
      content_(content),
      thread_([this] { run(); }) {}

FrameFeeder::~FrameFeeder() { stop(); }

void FrameFeeder::stop() {
  stopping_ = true;
  // The loop reads the flag once per frame, so this join can wait out a write of up to 10 seconds
  // and one interval. A second call finds nothing to join, which lets the destructor follow an
  // explicit stop().
  if (thread_.joinable()) thread_.join();
}

bool FrameFeeder::write(std::span<const std::uint8_t> record) {
  std::lock_guard lock(writing_);
  return encoder_.writeAll(record, std::chrono::milliseconds(10000));
}

void FrameFeeder::run() {
  const client::TestPattern pattern(width_, height_);
  std::vector<std::uint8_t> rgba(pattern.frameBytes());
  std::vector<std::vector<std::uint8_t>> noise;
  if (content_ == Content::kNoise) {
    // The fixed seed gives the same four noise pictures on every run.
    std::mt19937 random(1);
    for (int i = 0; i < 4; ++i) {
      noise.emplace_back(rgba.size());
      for (auto& byte : noise.back()) byte = static_cast<std::uint8_t>(random());
    }
  }
  std::uint64_t id = 0;
  while (!stopping_) {
    ++id;
    if (noise.empty()) {
      pattern.render(id, rgba);
    } else {
      rgba = noise[id % noise.size()];
    }
    auto record = client::frameRecord(static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), id, rgba);
    bool written;
    {
      // The lock ends before the sleep below, which leaves write() a gap between frames.
      std::lock_guard lock(writing_);
      written = encoder_.writeAll(record, std::chrono::milliseconds(10000));
    }
    if (!written) {
      failed_ = true;
      return;
    }
    lastId_ = id;
    std::this_thread::sleep_for(interval_);
  }
}

ReceivedStream decodeReceived(const std::vector<client::Packet>& packets) {
  ReceivedStream received;
  std::optional<client::StreamConfiguration> configuration;
  std::vector<std::vector<std::uint8_t>> samples;
  for (const auto& packet : packets) {
    // A later configuration packet matches neither branch and is dropped, as is a frame that comes
    // before the first configuration.
    if (packet.type == client::kConfigurationPacket && !configuration) {
      configuration = client::parseConfiguration(packet.payload);
      if (!configuration) {
        received.decoded.error = "malformed configuration packet";
        return received;
      }
    } else if (packet.type == client::kFramePacket && configuration) {
      samples.push_back(packet.payload);
    }
  }
  if (!configuration) {
    received.decoded.error = "no configuration packet";
    return received;
  }
  received.samples = samples.size();
  received.decoded = decodeLengthPrefixed(samples, configuration->sps, configuration->pps);
  return received;
}

}  // namespace zorvane::test
