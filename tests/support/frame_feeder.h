// A camera for the fault tests: test-pattern frames written into the
// encoder's standard input at a steady pace on a thread of its own, so that
// the stream (and a take) keeps going while a test does something nasty.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "support/encoder_process.h"
#include "support/h264_decoder.h"
#include "zorvane-client/packet.h"

namespace zorvane::test {

class FrameFeeder {
 public:
  enum class Content {
    kTestPattern,  // the moving test pattern, which codes small
    kNoise,        // a few frames of noise in turn: as many bytes as the encoder's rate allows
  };

  // Starts writing at once: frame ids 1, 2, 3 ...
  FrameFeeder(EncoderProcess& encoder, int width, int height,
              std::chrono::milliseconds interval = std::chrono::milliseconds(25),
              Content content = Content::kTestPattern);
  ~FrameFeeder();
  FrameFeeder(const FrameFeeder&) = delete;
  FrameFeeder& operator=(const FrameFeeder&) = delete;

  void stop();
  // Writes a whole record (a command) between two frames: the input is one
  // byte stream, and two writers would interleave their records.
  bool write(std::span<const std::uint8_t> record);
  // The id of the last frame written completely; 0 before the first.
  std::uint64_t lastId() const { return lastId_; }
  // A write failed or timed out (the encoder stopped reading, or exited).
  bool failed() const { return failed_; }

 private:
  void run();

  EncoderProcess& encoder_;
  int width_;
  int height_;
  std::chrono::milliseconds interval_;
  Content content_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> lastId_{0};
  std::mutex writing_;  // held for each whole record
  std::thread thread_;  // last: started once the rest exists
};

// What a client received, decoded from its first configuration packet on
// with that configuration's parameter sets. `samples` is the number of frame
// packets handed to the decoder; a stream that decodes cleanly gives one
// picture for each.
struct ReceivedStream {
  DecodeOutput decoded;
  std::size_t samples = 0;
};
ReceivedStream decodeReceived(const std::vector<client::Packet>& packets);

}  // namespace zorvane::test
