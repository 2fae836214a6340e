// Takes recorded by the real encoder: commands and frames into its standard
// input, "recording" events out of its standard output, and the MP4 files it
// leaves behind, judged by ffprobe and ffmpeg.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorvane-client/records.h"
#include "zorvane-client/test_pattern.h"
#include "support/deadline.h"
#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/files.h"
#include "support/frame_feeder.h"
#include "support/stream_fixtures.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kId[] = "3f2b8c1d-9a4e-4b6f-8d2c-1e5a7b9c0d3f";
constexpr char kOtherId[] = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
// Generous: encoders on a loaded 2-core machine.
constexpr Milliseconds kStatusWait(20000);
constexpr auto kFrameSpacing = std::chrono::milliseconds(16);

// The encoder's clock: CLOCK_MONOTONIC in seconds.
double uptimeNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Consecutive repeats collapsed: the encoder repeats a take's last status
// after every statistics report, and progress comes once a second.
std::vector<std::string> distinctStates(const std::vector<json>& statuses) {
  std::vector<std::string> states;
  for (const auto& status : statuses) {
    if (states.empty() || states.back() != stateOf(status)) states.push_back(stateOf(status));
  }
  return states;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(encoder_.started());
    ASSERT_NE(encoder_.readyPort(), 0);
  }

  json startCommand(const std::string& id = kId) {
    return {{"type", "record_start"}, {"id", id}, {"path", destination_}};
  }
  void send(const json& command) { ASSERT_TRUE(encoder_.writeAll(client::commandRecord(command.dump()))); }
  void sendFrames(int count, int width = 320, int height = 240) {
    client::TestPattern pattern(width, height);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(encoder_.writeAll(client::frameRecord(static_cast<std::uint16_t>(width),
                                                        static_cast<std::uint16_t>(height), nextFrameId_,
                                                        pattern.frame(nextFrameId_))));
      ++nextFrameId_;
      std::this_thread::sleep_for(kFrameSpacing);
    }
  }
  // The take's statuses, in order, up to its final "saved" or "failed".
  std::vector<json> statusesUntilFinal(const std::string& id = kId) {
    std::vector<json> statuses;
    Deadline deadline(kStatusWait);
    while (auto event = encoder_.nextEvent(deadline.left())) {
      if (!isStatusOf(*event, id)) continue;
      statuses.push_back(event->json);
      if (isFinal(event->json)) return statuses;
    }
    ADD_FAILURE() << "no final status for take " << id;
    return statuses;
  }
  json nextStatus(const std::string& id = kId) {
    auto event = encoder_.waitForEvent([&](const EncoderEvent& e) { return isStatusOf(e, id); }, kStatusWait);
    EXPECT_TRUE(event) << "no recording status";
    return event ? event->json : json();
  }
  void expectMovie(const std::string& path, std::int64_t frames) {
    auto probe = probeMovie(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].codecName, "h264");
    EXPECT_EQ(probe.streams[0].profile, "High");
    // Counting decodes every picture, so a picture that does not decode
    // shows here too.
    EXPECT_EQ(probe.streams[0].readFrameCount, frames);
  }

  zorvane::test::TempDir dir_;
  std::string destination_ = dir_.file("take.mp4");
  EncoderProcess encoder_{EncoderProcess::withToken()};
  std::uint64_t nextFrameId_ = 1;
};

TEST_F(RecordingTest, SavesATakeAtTheDestination) {
  json start = startCommand();
  start["resolution"] = "640x360";
  start["target_fps"] = 30;
  start["target_fps"] = 30;
  send(start);
  json starting = nextStatus();
  EXPECT_EQ(stateOf(starting), "starting");
  EXPECT_EQ(starting["path"], destination_);
  EXPECT_EQ(starting["target_fps"], 30);
  EXPECT_EQ(starting.size(), 14u);
  sendFrames(60);
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();

  ASSERT_FALSE(statuses.empty());
  auto states = distinctStates(statuses);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "recording");
  EXPECT_EQ(std::vector<std::string>(states.end() - 2, states.end()),
            (std::vector<std::string>{"finishing", "saved"}));
  const json& saved = statuses.back();
  EXPECT_EQ(saved["path"], destination_);
  EXPECT_EQ(saved["error"], "");
  EXPECT_EQ(saved["width"], 640);
  EXPECT_EQ(saved["height"], 360);
  EXPECT_GT(saved["frames"].get<int>(), 0);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"take.mp4"});
  expectMovie(destination_, saved["frames"].get<std::int64_t>());
}

TEST_F(RecordingTest, TimeStampsGiveTheExactSpan) {
  const double startedAt = uptimeNow();
  json start = startCommand();
  start["started_at"] = startedAt;
  send(start);
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(40);  // about 0.7 s
  // Every frame lies before the stop, which is one second after the start.
  while (uptimeNow() < startedAt + 1.0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  send({{"type", "record_stop"}, {"id", kId}, {"stopped_at", startedAt + 1.0}});
  auto statuses = statusesUntilFinal();

  ASSERT_GE(statuses.size(), 2u);
  const json& saved = statuses.back();
  ASSERT_EQ(stateOf(saved), "saved") << saved.dump();
  EXPECT_NEAR(saved["duration"].get<double>(), 1.0, 1e-9);
  auto probe = probeMovie(destination_);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].durationTs, 60000) << probe.streams[0].timeBase;
  // The default profile.
  EXPECT_EQ(saved["width"], 1080);
  EXPECT_EQ(saved["height"], 720);
  EXPECT_EQ(saved["target_fps"], 60);
}

struct RejectionCase {
  const char* name;
  json extra;  // merged into a valid start
  const char* error;
};

TEST_F(RecordingTest, RefusesBadStartsAndKeepsTheActiveTake) {
  const double now = uptimeNow();
  const RejectionCase cases[] = {
      {"resolution_alone", {{"resolution", "640x360"}}, "recording resolution or target frame rate is invalid"},
      {"rate_24", {{"resolution", "640x360"}, {"target_fps", 24}}, "recording resolution or target frame rate is invalid"},
      {"rate_true", {{"resolution", "640x360"}, {"target_fps", true}}, "recording resolution or target frame rate is invalid"},
      {"resolution_1280x720", {{"resolution", "1280x720"}, {"target_fps", 30}}, "recording resolution or target frame rate is invalid"},
      {"started_31_s_ago", {{"started_at", now - 31}}, "recording start time is invalid"},
      {"started_in_the_future", {{"started_at", now + 5}}, "recording start time is invalid"},
      {"relative_path", {{"path", "take.mp4"}}, "recording destination or state is invalid"},
      {"upper_case_extension", {{"path", dir_.file("take.MP4")}}, "recording destination or state is invalid"},
      {"path_3001_bytes", {{"path", "/" + std::string(2994, 'a') + "/x.mp4"}}, "recording destination or state is invalid"},
      {"path_with_nul", {{"path", std::string("/tmp/a\0b.mp4", 12)}}, "recording destination or state is invalid"},
  };
  for (const auto& c : cases) {
    json start = startCommand();
    start.update(c.extra);
    send(start);
    json refused = nextStatus();
    EXPECT_EQ(stateOf(refused), "failed") << c.name;
    EXPECT_EQ(refused["error"], c.error) << c.name;
    EXPECT_EQ(refused.size(), 10u) << c.name;
  }
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(10);
  // A second start, even for another id, leaves the first take alone.
  json second = startCommand(kOtherId);
  second["path"] = dir_.file("second.mp4");
  send(second);
  json refused = nextStatus(kOtherId);
  EXPECT_EQ(refused["error"], "recording destination or state is invalid");
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(stateOf(statuses.back()), "saved");
  EXPECT_FALSE(fs::exists(dir_.file("second.mp4")));
}

TEST_F(RecordingTest, StopBeforeAnyFrameFailsWithoutAFile) {
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(stateOf(statuses.back()), "failed");
  EXPECT_EQ(statuses.back()["error"], "no camera frames were received for recording");
  EXPECT_TRUE(filesIn(dir_.path()).empty());
}

TEST_F(RecordingTest, StopTimeBeforeTheStartFailsTheTakeOnce) {
  const double startedAt = uptimeNow();
  json start = startCommand();
  start["started_at"] = startedAt;
  send(start);
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(test::kFramesUntilATakeWrites);
  send({{"type", "record_stop"}, {"id", kId}, {"stopped_at", startedAt - 0.5}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["error"], "recording stop time is invalid");
  // A stop for the failed take changes nothing, and the next take may start.
  send({{"type", "record_stop"}, {"id", kId}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send(startCommand(kOtherId));
  EXPECT_EQ(stateOf(nextStatus(kOtherId)), "starting");
  for (const auto& event : encoder_.takeSkipped()) {
    if (isStatusOf(event, kId)) {
      EXPECT_EQ(stateOf(event.json), "failed");
    }
  }
  // The pictures the take had stay on disk, finished, under the staging name.
  const std::string staging = destination_ + "." + kId + ".partial";
  EXPECT_EQ(statuses.back()["preserved_path"], staging);
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{fs::path(staging).filename().string()});
  auto probe = test::probeMovie(staging);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(test::ffmpegDecodeErrors(staging), "");
}

TEST_F(RecordingTest, StopForAnotherTakeIsIgnored) {
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(10);
  send({{"type", "record_stop"}, {"id", kOtherId}});
  sendFrames(10);
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(stateOf(statuses.back()), "saved");
  for (const auto& event : encoder_.skipped()) EXPECT_FALSE(isStatusOf(event, kOtherId));
}

TEST_F(RecordingTest, ExistingDestinationFailsAndStaysUntouched) {
  std::ofstream(destination_) << "keep me";
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(test::kFramesUntilATakeWrites);
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["error"], "invalid or existing recording destination");
  EXPECT_EQ(readFile(destination_), "keep me");
  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"take.mp4"});
}

TEST_F(RecordingTest, SizeChangeFailsTheTakeAndTheNextOneRecords) {
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(test::kFramesUntilATakeWrites, 320, 240);
  sendFrames(3, 480, 270);
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["error"], "camera recording dimensions changed during this take");
  EXPECT_FALSE(fs::exists(destination_));
  // The pictures before the change are kept, finished, at the staging name.
  const std::string staging = destination_ + "." + kId + ".partial";
  EXPECT_EQ(statuses.back()["preserved_path"], staging);
  expectMovie(staging, statuses.back()["frames"].get<std::int64_t>());
  // Those its encoder still held back among them: of the frames before the
  // change, only one waiting for the encoder when it came may be missing.
  const json& failed = statuses.back();
  EXPECT_GE(failed["frames"].get<int>() + failed["throttled"].get<int>() + failed["replaced"].get<int>() +
                failed["dropped"].get<int>(),
            test::kFramesUntilATakeWrites - 1)
      << failed.dump();

  json next = startCommand(kOtherId);
  next["path"] = dir_.file("next.mp4");
  send(next);
  EXPECT_EQ(stateOf(nextStatus(kOtherId)), "starting");
  sendFrames(20, 480, 270);
  send({{"type", "record_stop"}, {"id", kOtherId}});
  auto nextStatuses = statusesUntilFinal(kOtherId);
  ASSERT_FALSE(nextStatuses.empty());
  ASSERT_EQ(stateOf(nextStatuses.back()), "saved") << nextStatuses.back().dump();
  expectMovie(dir_.file("next.mp4"), nextStatuses.back()["frames"].get<std::int64_t>());
}

// --- what the take shows ---

// The first rows in memory are the bottom of the picture: red | green there,
// blue | yellow on top, as the parent lays frames out.
std::vector<std::uint8_t> quadrants(int width, int height) {
  const std::uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 255);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* colour = colours[(row < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      std::copy(colour, colour + 3, rgba.begin() + (static_cast<std::ptrdiff_t>(row) * width + x) * 4);
    }
  }
  return rgba;
}

struct PictureCase {
  const char* name;
  int rawWidth;
  int rawHeight;
  // Where the picture lands in the 640x360 take; the rest is black bars.
  int x, y, width, height;
};

const PictureCase kPictureCases[] = {
    {"same_shape", 1280, 720, 0, 0, 640, 360},
    {"narrower_gets_side_bars", 640, 480, 80, 0, 480, 360},
    {"wider_gets_top_and_bottom_bars", 640, 200, 0, 80, 640, 200},
};

void PrintTo(const PictureCase& test, std::ostream* out) { *out << test.name; }

class TakePictureTest : public RecordingTest, public testing::WithParamInterface<PictureCase> {};

TEST_P(TakePictureTest, IsUprightInItsColoursAndFittedWithBars) {
  const PictureCase& test = GetParam();
  json start = startCommand();
  start["resolution"] = "640x360";
  start["target_fps"] = 30;
  send(start);
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  std::vector<std::uint8_t> frame = quadrants(test.rawWidth, test.rawHeight);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(encoder_.writeAll(client::frameRecord(static_cast<std::uint16_t>(test.rawWidth),
                                                      static_cast<std::uint16_t>(test.rawHeight), nextFrameId_++,
                                                      frame)));
    std::this_thread::sleep_for(kFrameSpacing);
  }
  send({{"type", "record_stop"}, {"id", kId}});
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  ASSERT_EQ(stateOf(statuses.back()), "saved") << statuses.back().dump();

  test::RgbPicture picture = test::firstPicture(destination_);
  ASSERT_TRUE(picture.error.empty()) << picture.error;
  ASSERT_EQ(picture.width, 640);
  ASSERT_EQ(picture.height, 360);
  // The middle of each quadrant, away from the edges that scaling and chroma
  // blur.
  const int w = test.width / 2, h = test.height / 2;
  struct Expected {
    const char* where;
    int x, y;
    std::array<double, 3> rgb;
  };
  const Expected expected[] = {
      {"top left", test.x, test.y, {0, 0, 255}},
      {"top right", test.x + w, test.y, {255, 255, 0}},
      {"bottom left", test.x, test.y + h, {255, 0, 0}},
      {"bottom right", test.x + w, test.y + h, {0, 255, 0}},
  };
  for (const auto& quadrant : expected) {
    auto mean = picture.mean(quadrant.x + w / 4, quadrant.y + h / 4, w / 2, h / 2);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], quadrant.rgb[c], 40) << quadrant.where << " channel " << c;
  }
  // The bars, inside by a few pixels.
  struct Bar {
    int x, y, width, height;
  };
  std::vector<Bar> bars;
  if (test.x > 0) bars = {{4, 4, test.x - 8, 352}, {test.x + test.width + 4, 4, test.x - 8, 352}};
  if (test.y > 0) bars = {{4, 4, 632, test.y - 8}, {4, test.y + test.height + 4, 632, test.y - 8}};
  for (const auto& bar : bars) {
    auto mean = picture.mean(bar.x, bar.y, bar.width, bar.height);
    for (int c = 0; c < 3; ++c) EXPECT_LT(mean[c], 24) << "bar at " << bar.x << "," << bar.y;
  }
}

INSTANTIATE_TEST_SUITE_P(All, TakePictureTest, testing::ValuesIn(kPictureCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(RecordingTest, SigtermFinishesTheTakeBeforeExiting) {
  send(startCommand());
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  sendFrames(20);
  ASSERT_TRUE(encoder_.sendSignal(SIGTERM));
  auto statuses = statusesUntilFinal();
  ASSERT_FALSE(statuses.empty());
  auto states = distinctStates(statuses);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], "finishing");
  EXPECT_EQ(states.back(), "saved");
  EXPECT_EQ(encoder_.waitExit(), 0);
  expectMovie(destination_, statuses.back()["frames"].get<std::int64_t>());
}

// How a take is ended while the camera is still sending.
enum class Ending {
  kSigterm,             // to the process, as frames keep coming
  kSigtermInsideFrame,  // to the thread reading standard input, halfway through a frame
  kRecordStopTwice,     // two "record_stop" back to back
};

struct EndingCase {
  const char* name;
  Ending ending;
};

// The thread of `pid` blocked in reading its standard input with nothing
// left in the pipe, found through /proc; 0 if none shows up in time, -1 if
// this system does not show a thread's system call.
pid_t blockedInputReader(pid_t pid, Milliseconds timeout) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string readingInput = std::to_string(SYS_read) + " 0x0 ";  // read(0, ...)
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool shown = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int waiting = -1;
    int fd = ::open((proc + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = -1;
      ::close(fd);
    }
    std::error_code error;
    if (waiting == 0) {
      for (const auto& task : fs::directory_iterator(proc + "/task", error)) {
        std::ifstream in(task.path() / "syscall");
        std::string line;
        if (!std::getline(in, line)) continue;
        shown = true;
        if (line.starts_with(readingInput)) {
          return static_cast<pid_t>(std::stol(task.path().filename().string()));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return shown ? 0 : -1;
}

// Whether `signal` still waits to be taken by thread `tid` of `pid`; false
// once the thread has taken it, or is gone.
bool signalPending(pid_t pid, pid_t tid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("SigPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

class EndWhileFramesArriveTest : public RecordingTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndWhileFramesArriveTest, SavesUpToTheEndAndIgnoresLaterStops) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  const Ending ending = GetParam().ending;
  const bool bySignal = ending != Ending::kRecordStopTwice;
  // A viewer as well, so that each frame holds both encoders: the end often
  // comes while a frame is still in flight.
  AcknowledgingClient viewer(encoder_, encoder_.readyPort(), 1);
  ASSERT_TRUE(viewer.ready());
  FrameFeeder feeder(encoder_, kWidth, kHeight, std::chrono::milliseconds(25));
  ASSERT_TRUE(viewer.waitForFrame(1, kStatusWait));

  json start = startCommand();
  start["resolution"] = "640x360";
  start["target_fps"] = 30;
  start["target_fps"] = 30;
  const double startSentAt = uptimeNow();
  ASSERT_TRUE(feeder.write(client::commandRecord(start.dump())));
  EXPECT_EQ(stateOf(nextStatus()), "starting");
  ASSERT_TRUE(encoder_.waitForEvent(
      [](const EncoderEvent& e) { return isStatusOf(e, kId) && stateOf(e.json) == "recording"; },
      kStatusWait));
  // The take's first frame was read between these two moments.
  const double firstWrittenBy = uptimeNow();
  // About a second of frames into the take.
  ASSERT_TRUE(viewer.waitForFrame(feeder.lastId() + 40, kStatusWait));
  ASSERT_FALSE(feeder.failed());

  const json stop = {{"type", "record_stop"}, {"id", kId}};
  double endedAt = 0;
  switch (ending) {
    case Ending::kSigterm:
      endedAt = uptimeNow();
      ASSERT_TRUE(encoder_.sendSignal(SIGTERM));
      break;
    case Ending::kSigtermInsideFrame: {
      // Half a frame, more than the pipe holds: the reader takes it and
      // waits inside the frame for the rest when the signal lands on it.
      feeder.stop();
      ASSERT_FALSE(feeder.failed());
      const std::uint64_t id = feeder.lastId() + 1;
      const auto frame = client::frameRecord(kWidth, kHeight, id, client::TestPattern(kWidth, kHeight).frame(id));
      const std::span<const std::uint8_t> bytes(frame);
      ASSERT_TRUE(encoder_.writeAll(bytes.first(bytes.size() / 2)));
      const pid_t reader = blockedInputReader(encoder_.pid(), kStatusWait);
      if (reader < 0) GTEST_SKIP() << "this system does not show which system call a thread is in";
      ASSERT_NE(reader, 0) << "no thread waits on standard input";
      endedAt = uptimeNow();
      ASSERT_EQ(::syscall(SYS_tgkill, encoder_.pid(), reader, SIGTERM), 0);
      // The rest only once the signal has broken into the waiting read: sent
      // sooner, it could wake the reader with data instead.
      const auto deadline = std::chrono::steady_clock::now() + kStatusWait;
      while (signalPending(encoder_.pid(), reader, SIGTERM) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The process may be gone before it would read all of it.
      encoder_.writeAll(bytes.subspan(bytes.size() / 2));
      break;
    }
    case Ending::kRecordStopTwice: {
      // One write, so no frame comes between the two.
      auto twice = client::commandRecord(stop.dump());
      const auto again = client::commandRecord(stop.dump());
      twice.insert(twice.end(), again.begin(), again.end());
      endedAt = uptimeNow();
      ASSERT_TRUE(feeder.write(twice));
      break;
    }
  }

  // Every event up to the exit, with one more stop once the take is finishing.
  std::vector<EncoderEvent> events = encoder_.takeSkipped();
  std::vector<json> statuses;
  bool stoppedAgain = false;
  // The encoder writes a line a second until it exits: bound the whole read.
  Deadline untilExit(kStatusWait * 3);
  while (auto event = encoder_.nextEvent(untilExit.left())) {
    events.push_back(*event);
    if (!isStatusOf(*event, kId)) continue;
    statuses.push_back(event->json);
    const std::string state = stateOf(event->json);
    if (state == "finishing" && !stoppedAgain) {
      stoppedAgain = true;
      // After a signal the process may be gone already.
      const bool written = feeder.write(client::commandRecord(stop.dump()));
      if (!bySignal) {
        EXPECT_TRUE(written);
      }
    }
    if (isFinal(event->json) && !bySignal) {
      // The process handles every command before it sees the end of the input.
      feeder.stop();
      encoder_.closeInput();
    }
  }
  EXPECT_EQ(encoder_.waitExit(), 0);
  for (const auto& event : events) EXPECT_NE(event.type(), "error") << event.raw;

  ASSERT_FALSE(statuses.empty());
  // Full status objects only: a refused command writes a shorter one.
  for (const auto& status : statuses) EXPECT_EQ(status.size(), 14u) << status.dump();
  auto states = distinctStates(statuses);
  // A progress report may have been on its way when the take ended.
  if (states.front() == "recording") states.erase(states.begin());
  ASSERT_EQ(states, (std::vector<std::string>{"finishing", "saved"})) << statuses.back().dump();
  const json& saved = statuses.back();
  EXPECT_EQ(saved["path"], destination_);
  EXPECT_EQ(saved["error"], "");
  const double duration = saved["duration"].get<double>();
  for (const auto& status : statuses) {
    if (stateOf(status) == "finishing") {
      EXPECT_EQ(status["duration"].get<double>(), duration);
    }
  }
  // From the take's first frame to the moment it was ended, give or take the
  // trip through the pipe and the encoders on a loaded machine.
  EXPECT_GE(duration, endedAt - firstWrittenBy - 0.5);
  EXPECT_LE(duration, endedAt - startSentAt + 0.5);

  EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"take.mp4"});
  EXPECT_GE(saved["frames"].get<int>(), 20);
  expectMovie(destination_, saved["frames"].get<std::int64_t>());
  EXPECT_EQ(ffmpegDecodeErrors(destination_), "");
  auto probe = probeMovie(destination_);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  ASSERT_EQ(probe.streams[0].timeBase, "1/60000");
  EXPECT_NEAR(static_cast<double>(probe.streams[0].durationTs) / 60000, duration, 1.0 / 60000);
}

INSTANTIATE_TEST_SUITE_P(All, EndWhileFramesArriveTest,
                         ::testing::Values(EndingCase{"sigterm", Ending::kSigterm},
                                           EndingCase{"sigterm_inside_a_frame", Ending::kSigtermInsideFrame},
                                           EndingCase{"record_stop_twice", Ending::kRecordStopTwice}),
                         [](const auto& test) { return std::string(test.param.name); });

struct FatalCase {
  const char* name;
  std::string command;
  const char* message;
};

const FatalCase kFatalCases[] = {
    {"not_json", "record_start", "invalid recording command"},
    {"empty_object", "{}", "invalid recording command"},
    {"id_not_a_uuid", R"({"type":"record_start","id":"take-1","path":"/tmp/x.mp4"})", "invalid recording command"},
    {"unknown_type", R"({"type":"record_pause","id":"3f2b8c1d-9a4e-4b6f-8d2c-1e5a7b9c0d3f"})",
     "unknown recording command"},
};

class FatalRecordingCommandTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalRecordingCommandTest, EndsTheProcessWithAnError) {
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(GetParam().command)));
  auto error = encoder.waitForEvent("error", kStatusWait);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->json, json({{"type", "error"}, {"message", GetParam().message}}));
  EXPECT_EQ(encoder.waitExit(), 1);
}

INSTANTIATE_TEST_SUITE_P(All, FatalRecordingCommandTest, ::testing::ValuesIn(kFatalCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane::test
