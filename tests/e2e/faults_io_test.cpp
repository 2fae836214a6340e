// Faults on the process's own pipes, against the real binary: a parent that
// stops reading standard output for seconds, one that closes it (also in the
// middle of a take), and garbage on standard input. The process either keeps
// working or ends the way it is meant to, with status 0 or 1, and never by a
// signal or a hang.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/fault_injection.h"
#include "support/ffprobe.h"
#include "support/frame_feeder.h"
#include "support/stream_fixtures.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"
#include "zorvane-client/packet.h"
#include "zorvane-client/records.h"
#include "zorvane-client/stream_client.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr auto kFrameInterval = 25ms;
constexpr auto kStall = 5000ms;
constexpr int kPipeBytes = 4096;  // the smallest pipe Linux makes
constexpr char kTakeId[] = "7c1e4a2b-3d5f-4e6a-9b8c-0d1e2f3a4b5c";

// Bytes waiting in the pipe that is the process's standard output, seen
// through a second read end opened by its /proc name; nothing is read.
std::optional<int> bytesWaitingInOutput(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int waiting = 0;
  bool ok = ::ioctl(fd, FIONREAD, &waiting) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return waiting;
}

// Each pass authenticates a client and closes it: two forced reports, so a
// stalled pipe fills up soon whatever the length of a report line.
void churnClients(std::uint16_t port, int passes) {
  for (int i = 0; i < passes; ++i) {
    auto stream = connectClient(port);
    ASSERT_TRUE(stream.hello(kTestToken));
    std::this_thread::sleep_for(5ms);
  }
}

std::int64_t framePackets(const std::vector<client::Packet>& packets) {
  std::int64_t frames = 0;
  for (const auto& packet : packets) frames += packet.type == client::kFramePacket;
  return frames;
}

TEST(StalledOutput, FullForSecondsThenReadAgainLosesOnlyLines) {
  auto options = EncoderProcess::withToken();
  options.outputPipeBytes = kPipeBytes;
  EncoderProcess encoder(std::move(options));
  auto port = encoder.readyPort();
  ASSERT_NE(port, 0);
  AcknowledgingClient viewer(encoder, port, 1);
  ASSERT_TRUE(viewer.ready());
  FrameFeeder feeder(encoder, kWidth, kHeight, kFrameInterval);
  ASSERT_TRUE(viewer.waitForFrame(1, kLongWait));

  encoder.stopReading();
  auto stalledAt = Clock::now();
  churnClients(port, 40);
  auto waiting = bytesWaitingInOutput(encoder.pid());
  ASSERT_TRUE(waiting) << "cannot look into the output pipe";
  // Fuller than the longest line leaves room for: every later line is lost.
  EXPECT_GT(*waiting, kPipeBytes - 1024) << "the output pipe never filled up";
  std::this_thread::sleep_for(kStall - (Clock::now() - stalledAt));

  // Frames went on being encoded and streamed the whole time.
  std::uint64_t writtenDuringStall = feeder.lastId();
  EXPECT_TRUE(viewer.waitForFrame(writtenDuringStall, kLongWait)) << "frames stopped while the output was full";
  EXPECT_FALSE(viewer.closedByServer());
  EXPECT_FALSE(feeder.failed()) << "the input stopped being read: " << encoder.error();
  ASSERT_FALSE(encoder.hasExited());
  std::int64_t received = framePackets(viewer.packets());

  encoder.resumeReading();
  // The pipe still holds the lines of the stall's first moments; a report
  // that counts every frame the client had by now was written after it
  // drained: lines are back.
  auto report = waitForStats(encoder, [received](const auto& candidate) {
    return integerOf(candidate, "encoded_frames") >= received;
  });
  ASSERT_TRUE(report) << "no new line once the output was read again";
  EXPECT_GE(integerOf(*report, "clients"), 1);
  feeder.stop();
  viewer.stop();
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(kLongWait), 0);
  // Lines were lost whole; none was cut.
  for (const auto& event : allEvents(encoder)) EXPECT_TRUE(event.json.is_object()) << event.raw;
  auto stream = decodeReceived(viewer.packets());
  ASSERT_TRUE(stream.decoded.ok) << stream.decoded.error;
  EXPECT_EQ(stream.decoded.frames.size(), stream.samples);
}

TEST(ClosedOutput, WhileStreamingEndsTheProcessWithZero) {
  EncoderProcess encoder(EncoderProcess::withToken());
  auto port = encoder.readyPort();
  ASSERT_NE(port, 0);
  AcknowledgingClient viewer(encoder, port, 1);
  ASSERT_TRUE(viewer.ready());
  FrameFeeder feeder(encoder, kWidth, kHeight, kFrameInterval);
  ASSERT_TRUE(viewer.waitForFrame(5, kLongWait));
  encoder.closeOutput();
  EXPECT_EQ(encoder.waitExit(kLongWait), 0);
  feeder.stop();
  auto deadline = Clock::now() + kWait;
  while (!viewer.closedByServer() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(viewer.closedByServer()) << "the client's connection outlived the process";
}

// --- garbage on standard input -------------------------------------------------

const std::set<std::string> kInputErrors = {
    "invalid raw frame header",    "truncated raw frame",        "invalid recording command framing",
    "invalid recording command",   "unknown recording command",
};

// Records a broken parent might write: mostly sound, now and then wrong in
// one way, sometimes plain noise. The same seed gives the same bytes.
class GarbageWriter {
 public:
  GarbageWriter(std::uint32_t seed, std::string directory) : random_(seed), directory_(std::move(directory)) {}

  std::vector<std::uint8_t> noise(std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random_());
    return out;
  }

  // One entry per record, in order; the last one is sometimes cut short, as
  // when the parent dies in the middle of a write.
  std::vector<std::vector<std::uint8_t>> records(int count) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < count; ++i) out.push_back(next());
    auto& last = out.back();
    if (pick(3) == 0 && last.size() > 1) last.resize(1 + pick(last.size() - 1));
    return out;
  }

 private:
  std::size_t pick(std::size_t below) { return below == 0 ? 0 : random_() % below; }

  // Most records are sound (about one in sixty is not), so that a run gets
  // far before the first bad one, and some runs never meet one.
  std::vector<std::uint8_t> next() {
    std::size_t roll = pick(1000);
    if (roll < 4) return noise(1 + pick(48));
    if (roll < 8) {
      // Any header at all, with a little payload behind it.
      auto header = noise(client::kRecordHeaderBytes);
      auto payload = noise(pick(64));
      header.insert(header.end(), payload.begin(), payload.end());
      return header;
    }
    if (roll < 12) {
      auto text = noise(1 + pick(40));
      return client::commandRecord(std::string(text.begin(), text.end()));
    }
    if (roll < 16) return client::commandRecord(mutated(command()));
    if (roll < 20) return frame(lastId_);  // breaks the id rule
    if (roll < 120) return client::commandRecord(command());
    return frame(++lastId_);
  }

  std::vector<std::uint8_t> frame(std::uint64_t id) {
    auto width = static_cast<std::uint16_t>(2 * (1 + pick(48)));
    auto height = static_cast<std::uint16_t>(2 * (1 + pick(27)));
    return client::frameRecord(width, height, id, noise(static_cast<std::size_t>(width) * height * 4));
  }

  std::string command() {
    const std::string path = directory_ + "/take-" + std::to_string(pick(4)) + ".mp4";
    switch (pick(30)) {
      case 0:
        return json{{"type", "record_pause"}, {"id", kTakeId}}.dump();
      case 1:
        return json{{"type", "record_start"}, {"id", "not-a-uuid"}, {"path", path}}.dump();
      case 2:
        return "{\"type\":\"record_stop\"";
      default:
        break;
    }
    switch (pick(3)) {
      case 0:
        return json{{"type", "record_start"}, {"id", kTakeId}, {"path", path}}.dump();
      case 1:
        return json{{"type", "record_start"}, {"id", kTakeId}, {"path", path}, {"resolution", "640x360"},
                    {"target_fps", 30}}
            .dump();
      default:
        return json{{"type", "record_stop"}, {"id", kTakeId}}.dump();
    }
  }

  std::string mutated(std::string text) {
    for (std::size_t flips = 1 + pick(3); flips > 0 && !text.empty(); --flips) {
      text[pick(text.size())] = static_cast<char>(random_());
    }
    return text;
  }
  std::mt19937 random_;
  std::string directory_;
  std::uint64_t lastId_ = 0;
};

struct GarbageCase {
  std::string name;
  std::uint32_t seed;
  bool structured;  // records a parent might write, else noise from the first byte
};

std::vector<GarbageCase> garbageCases() {
  std::vector<GarbageCase> cases = {{"noise_seed_1", 1, false}, {"noise_seed_2", 2, false}};
  for (std::uint32_t seed = 11; seed <= 24; ++seed) cases.push_back({"records_seed_" + std::to_string(seed), seed, true});
  return cases;
}

class GarbageInputTest : public testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageInputTest, EndsWithADescribedErrorOrCleanlyAndNeverCrashes) {
  TempDir dir;
  EncoderProcess encoder(EncoderProcess::withToken());
  auto port = encoder.readyPort();
  ASSERT_NE(port, 0);
  // A client, so that frames are really encoded, at every odd size.
  AcknowledgingClient viewer(encoder, port, 1);
  ASSERT_TRUE(viewer.ready());

  GarbageWriter writer(GetParam().seed, dir.path());
  auto records = GetParam().structured ? writer.records(150) : std::vector<std::vector<std::uint8_t>>{writer.noise(65536)};
  for (const auto& record : records) {
    // The process stops reading at the first bad record and may be gone.
    if (!encoder.writeAll(record, kLongWait)) break;
    // A little time between records, so that frames reach the encoders.
    std::this_thread::sleep_for(2ms);
  }
  encoder.closeInput();
  // A take that was running is finished first, within its 2 seconds.
  auto status = encoder.waitExit(kLongWait);
  ASSERT_TRUE(status) << "the process hung on its input";
  ASSERT_GE(*status, 0) << "the process died by signal " << -*status;
  viewer.stop();

  bool error = false;
  for (const auto& event : allEvents(encoder)) {
    ASSERT_TRUE(event.json.is_object()) << "not an event line: " << event.raw;
    if (event.type() == "error") {
      error = true;
      EXPECT_EQ(event.json.size(), 2u) << event.raw;
      EXPECT_TRUE(kInputErrors.contains(event.json.value("message", ""))) << "an error garbage should not cause: "
                                                                           << event.raw;
    }
    // Whatever a take says it saved is there and plays.
    if (event.type() == "recording" && stateOf(event.json) == "saved") {
      auto probe = probeMovie(event.json.value("path", ""));
      EXPECT_TRUE(probe.ok) << event.raw << ": " << probe.error;
    }
  }
  EXPECT_EQ(*status, error ? 1 : 0) << "the exit status does not follow the events";
}

INSTANTIATE_TEST_SUITE_P(All, GarbageInputTest, testing::ValuesIn(garbageCases()),
                         [](const auto& test) { return test.param.name; });

// --- with a take -----------------------------------------------------------------

TEST(ClosedOutput, DuringATakeStillSavesItAndExitsWithZero) {
  TempDir dir;
  const std::string destination = dir.file("take.mp4");
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  json start = {{"type", "record_start"}, {"id", kTakeId}, {"path", destination}, {"resolution", "640x360"},
                {"target_fps", 30}};
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(start.dump())));
  FrameFeeder feeder(encoder, kWidth, kHeight, kFrameInterval);
  auto recording = encoder.waitForEvent(
      [](const EncoderEvent& event) {
        return event.type() == "recording" && stateOf(event.json) == "recording";
      },
      kLongWait);
  ASSERT_TRUE(recording) << "the take never started writing";
  std::this_thread::sleep_for(500ms);

  encoder.closeOutput();
  // The failed write is a shutdown like the end of the input: the take is
  // finished and moved into place before the process goes.
  EXPECT_EQ(encoder.waitExit(kLongWait), 0);
  feeder.stop();
  ASSERT_TRUE(fs::exists(destination)) << "the take was lost";
  auto probe = probeMovie(destination);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codecName, "h264");
  EXPECT_GT(probe.streams[0].readFrameCount, 5);
  EXPECT_EQ(ffmpegDecodeErrors(destination), "");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "take.mp4") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace zorvane::test
