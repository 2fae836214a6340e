// What a parent hands the process, against the real binary: a signal mask
// with the termination signals blocked, a non-blocking standard input, too
// few descriptors to start, bytes after a command's JSON, and a standard
// output whose flags it shares. The process must start or refuse cleanly,
// stop when told, and give the shared flags back as it found them.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/fault_injection.h"
#include "support/ffprobe.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"
#include "zorvane-client/child_process.h"
#include "zorvane-client/records.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kTakeId[] = "2b7e1516-28ae-4d2a-8f15-88094f3c4f3c";
constexpr char kStartFailedLine[] = "{\"type\":\"error\",\"message\":\"video listener initialization failed\"}\n";
constexpr Milliseconds kStatusWait(30000);

std::vector<std::uint8_t> grayFrame(int width, int height, std::uint8_t value) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, value);
}

std::string startCommand(const std::string& path) {
  return json{{"type", "record_start"}, {"id", kTakeId}, {"path", path}, {"resolution", "640x360"}, {"target_fps", 30}}
      .dump();
}

std::optional<EncoderEvent> takeStatus(EncoderProcess& encoder, const std::string& state) {
  return encoder.waitForEvent(
      [&state](const EncoderEvent& event) {
        return isStatusOf(event, kTakeId) && stateOf(event.json) == state;
      },
      kStatusWait);
}

// --- the termination signals blocked by the parent ----------------------------

struct BlockedSignalCase {
  const char* name;
  int signal;
};

const BlockedSignalCase kBlockedSignalCases[] = {
    {"sigterm", SIGTERM},
    {"sigint", SIGINT},
    {"sighup", SIGHUP},
};

class BlockedSignalTest : public testing::TestWithParam<BlockedSignalCase> {};

TEST_P(BlockedSignalTest, StillStopsTheProcessWithStatusZero) {
  auto options = EncoderProcess::withToken();
  // The mask is inherited across exec; a parent may well have these blocked.
  options.blockedSignals = {SIGTERM, SIGINT, SIGHUP};
  EncoderProcess encoder(std::move(options));
  ASSERT_NE(encoder.readyPort(), 0);
  ASSERT_TRUE(encoder.sendSignal(GetParam().signal));
  EXPECT_EQ(encoder.waitExit(10000ms), 0);
}

TEST(BlockedSignal, StillSavesTheTakeBeforeExiting) {
  TempDir dir;
  auto options = EncoderProcess::withToken();
  options.blockedSignals = {SIGTERM, SIGINT, SIGHUP};
  EncoderProcess encoder(std::move(options));
  ASSERT_NE(encoder.readyPort(), 0);
  const std::string path = dir.file("take.mp4");
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(path))));
  ASSERT_TRUE(takeStatus(encoder, "starting"));
  auto pixels = grayFrame(640, 360, 90);
  for (std::uint64_t id = 1; id <= test::kFramesUntilATakeWrites; ++id) {
    ASSERT_TRUE(encoder.writeAll(client::frameRecord(640, 360, id, pixels)));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(takeStatus(encoder, "recording"));
  ASSERT_TRUE(encoder.sendSignal(SIGTERM));
  auto saved = takeStatus(encoder, "saved");
  ASSERT_TRUE(saved) << "no \"saved\" after SIGTERM";
  EXPECT_EQ(encoder.waitExit(10000ms), 0);
  auto probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_GT(probe.streams.at(0).readFrameCount, 0);
}

INSTANTIATE_TEST_SUITE_P(All, BlockedSignalTest, testing::ValuesIn(kBlockedSignalCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- a non-blocking standard input --------------------------------------------

TEST(NonBlockingInput, IsWaitedOnNotTakenForItsEnd) {
  TempDir dir;
  auto options = EncoderProcess::withToken();
  options.nonBlockingInput = true;
  EncoderProcess encoder(std::move(options));
  ASSERT_NE(encoder.readyPort(), 0);
  // Nothing to read yet: the first read finds EAGAIN.
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(encoder.hasExited()) << "an empty non-blocking input was taken for its end";

  const std::string path = dir.file("take.mp4");
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(path))));
  ASSERT_TRUE(takeStatus(encoder, "starting"));
  auto pixels = grayFrame(640, 360, 120);
  for (std::uint64_t id = 1; id <= 12; ++id) {
    // Split writes: the reader meets EAGAIN in the middle of a frame, too.
    auto record = client::frameRecord(640, 360, id, pixels);
    const std::size_t half = record.size() / 2;
    ASSERT_TRUE(encoder.writeAll(std::span(record).first(half)));
    std::this_thread::sleep_for(15ms);
    ASSERT_TRUE(encoder.writeAll(std::span(record).subspan(half)));
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kTakeId}}.dump())));
  auto saved = takeStatus(encoder, "saved");
  ASSERT_TRUE(saved) << "the take was not saved";
  EXPECT_GT((*saved).json["frames"].get<int>(), 0);
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(10000ms), 0);
  auto probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.streams.at(0).readFrameCount, (*saved).json["frames"].get<std::int64_t>());
}

// --- bytes after a command's JSON ----------------------------------------------

struct TrailingBytesCase {
  const char* name;
  std::string after;
};

const TrailingBytesCase kTrailingBytesCases[] = {
    {"space_then_garbage", " garbage"},
    {"nul_then_garbage", std::string(1, '\0') + "garbage"},
    {"nul_alone", std::string(1, '\0')},
};

class TrailingBytesTest : public testing::TestWithParam<TrailingBytesCase> {};

TEST_P(TrailingBytesTest, MakeTheCommandInvalidAndStartNoTake) {
  TempDir dir;
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  const std::string path = dir.file("take.mp4");
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(startCommand(path) + GetParam().after)));
  auto error = encoder.waitForEvent("error", 10000ms);
  ASSERT_TRUE(error) << "the command was accepted";
  EXPECT_EQ(error->json, (json{{"type", "error"}, {"message", "invalid recording command"}}));
  EXPECT_EQ(encoder.waitExit(10000ms), 1);
  for (const auto& event : encoder.skipped()) EXPECT_NE(event.type(), "recording") << event.raw;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(All, TrailingBytesTest, testing::ValuesIn(kTrailingBytesCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- too few descriptors to start -------------------------------------------

struct DescriptorLimitCase {
  const char* name;
  int descriptors;
};

// Up to 7 the loop, its signal pipe or the listener cannot get a descriptor.
// (Fewer than 5 leaves prlimit itself no room to start the encoder when the
// test inherits a descriptor or two.)
const DescriptorLimitCase kDescriptorLimitCases[] = {
    {"five", 5},
    {"six", 6},
    {"seven", 7},
};

class DescriptorLimitTest : public testing::TestWithParam<DescriptorLimitCase> {};

// A sanitizer's runtime needs descriptors and address space of its own
// before the program starts, and Asio's failure path under a descriptor
// limit trips its checks: these limits are tested on the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_P(DescriptorLimitTest, GivesTheStartFailureLineAndStatusOne) {
  if (kSanitized) GTEST_SKIP() << "resource limits are tested without a sanitizer";
  std::string why;
  auto options = withResourceLimit(EncoderProcess::withToken(), "--nofile=" + std::to_string(GetParam().descriptors), why);
  if (!options) GTEST_SKIP() << why;
  EncoderProcess encoder(std::move(*options));
  EXPECT_EQ(encoder.waitExit(10000ms), 1);
  EXPECT_EQ(encoder.rawOutput(), kStartFailedLine);
}

INSTANTIATE_TEST_SUITE_P(All, DescriptorLimitTest, testing::ValuesIn(kDescriptorLimitCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- an address-space limit while running ------------------------------------

struct AddressSpaceCase {
  const char* name;
  rlim_t megabytes;
};

// From too little for a take's queue thread to just too little for its
// 1080p encoder: each fails at another step.
const AddressSpaceCase kAddressSpaceCases[] = {
    {"150_mb", 150},
    {"250_mb", 250},
    {"320_mb", 320},
};

class AddressSpaceTest : public testing::TestWithParam<AddressSpaceCase> {};

TEST_P(AddressSpaceTest, FailsOrSavesTheTakeOnceAndTheProcessGoesOn) {
  if (kSanitized) GTEST_SKIP() << "resource limits are tested without a sanitizer";
  TempDir dir;
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  std::string why;
  if (!setSoftLimit(encoder.pid(), RLIMIT_AS, GetParam().megabytes * 1024 * 1024, why)) GTEST_SKIP() << why;
  const std::string path = dir.file("take.mp4");
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(
      json{{"type", "record_start"}, {"id", kTakeId}, {"path", path}, {"resolution", "1920x1080"}, {"target_fps", 30}}
          .dump())));
  auto pixels = grayFrame(1920, 1080, 60);
  for (std::uint64_t id = 1; id <= 40; ++id) {
    std::fill(pixels.begin(), pixels.begin() + 4096, static_cast<std::uint8_t>(id * 5));
    ASSERT_TRUE(encoder.writeAll(client::frameRecord(1920, 1080, id, pixels))) << encoder.error();
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kTakeId}}.dump())));
  auto final = encoder.waitForEvent(
      [](const EncoderEvent& event) { return event.type() == "recording" && isFinal(event.json); },
      kStatusWait);
  ASSERT_TRUE(final) << "no final status under the limit";
  encoder.closeInput();
  // Not killed by an abort: the process ends as its input ends.
  EXPECT_EQ(encoder.waitExit(10000ms), 0);
  for (const auto& event : encoder.skipped()) EXPECT_NE(event.type(), "error") << event.raw;
  const json& status = final->json;
  if (status["state"] == "saved") {
    auto probe = probeMovie(status["path"].get<std::string>());
    ASSERT_TRUE(probe.ok) << probe.error;
  } else if (status.contains("preserved_path")) {
    auto probe = probeMovie(status["preserved_path"].get<std::string>());
    ASSERT_TRUE(probe.ok) << probe.error;
  } else {
    EXPECT_FALSE(fs::exists(path)) << status.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(All, AddressSpaceTest, testing::ValuesIn(kAddressSpaceCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- standard output's flags, shared with the parent -----------------------

// The child with our own pipe on its standard output whose write end we keep,
// so that after it exits we still hold the open file description it used.
class SharedOutput {
 public:
  explicit SharedOutput(std::vector<std::string> arguments, bool withToken = true) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    // Before the child starts: it makes the description non-blocking at once.
    flagsAtStart_ = ::fcntl(pipe_[1], F_GETFL);
    client::SpawnRequest request;
    request.path = builtEncoderPath();
    request.arguments = std::move(arguments);
    request.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (withToken) request.environment->push_back(std::string("ZORV_VIDEO_TOKEN=") + kTestToken);
    request.pipeOutput = false;
    request.outputFd = pipe_[1];
    std::string error;
    auto child = client::spawnChild(request, error);
    if (!child) {
      ADD_FAILURE() << error;
      return;
    }
    pid_ = child->pid;
    input_ = child->input;
  }
  ~SharedOutput() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {pipe_[0], pipe_[1], input_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid() const { return pid_; }
  int input() const { return input_; }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  int outputFlags() const { return ::fcntl(pipe_[1], F_GETFL); }
  int flagsAtStart() const { return flagsAtStart_; }

  // Reads until a line holding `text` arrives, or the timeout.
  bool waitForText(const std::string& text, Milliseconds timeout = 10000ms) {
    auto deadline = Clock::now() + timeout;
    while (read_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{pipe_[0], POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      ssize_t got = ::read(pipe_[0], buffer, sizeof buffer);
      if (got > 0) read_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  std::optional<int> waitExit(Milliseconds timeout = 10000ms) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  int pipe_[2] = {-1, -1};
  int flagsAtStart_ = -1;
  pid_t pid_ = -1;
  int input_ = -1;
  bool exited_ = false;
  std::string read_;
};

enum class Ending { kEndOfInput, kSigterm, kBadHeader, kBadConfiguration, kListenerCannotStart };

struct OutputFlagsCase {
  const char* name;
  Ending ending;
  int status;
};

const OutputFlagsCase kOutputFlagsCases[] = {
    {"end_of_input", Ending::kEndOfInput, 0},
    {"sigterm", Ending::kSigterm, 0},
    {"fatal_input_error", Ending::kBadHeader, 1},
    {"invalid_configuration", Ending::kBadConfiguration, 1},
    {"listener_cannot_start", Ending::kListenerCannotStart, 1},
};

class OutputFlagsTest : public testing::TestWithParam<OutputFlagsCase> {};

TEST_P(OutputFlagsTest, AreGivenBackAsTheyWereAtEveryExit) {
  const Ending ending = GetParam().ending;
  std::vector<std::string> arguments;
  if (ending == Ending::kListenerCannotStart) arguments = {"--host", "192.0.2.1"};  // not ours: bind fails
  SharedOutput child(arguments, ending != Ending::kBadConfiguration);
  ASSERT_GT(child.pid(), 0);
  const int before = child.flagsAtStart();
  ASSERT_GE(before, 0);
  ASSERT_EQ(before & O_NONBLOCK, 0);

  switch (ending) {
    case Ending::kEndOfInput:
      ASSERT_TRUE(child.waitForText("\"ready\""));
      // While it runs, the description it shares with us is non-blocking.
      EXPECT_NE(child.outputFlags() & O_NONBLOCK, 0);
      child.closeInput();
      break;
    case Ending::kSigterm:
      ASSERT_TRUE(child.waitForText("\"ready\""));
      ::kill(child.pid(), SIGTERM);
      break;
    case Ending::kBadHeader: {
      ASSERT_TRUE(child.waitForText("\"ready\""));
      auto header = client::recordHeader(16, 3, 2, 1);  // odd width
      ASSERT_TRUE(client::writeFully(child.input(), header.data(), header.size()));
      break;
    }
    case Ending::kBadConfiguration:
    case Ending::kListenerCannotStart:
      break;
  }
  EXPECT_EQ(child.waitExit(), GetParam().status);
  EXPECT_EQ(child.outputFlags(), before);
}

INSTANTIATE_TEST_SUITE_P(All, OutputFlagsTest, testing::ValuesIn(kOutputFlagsCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane::test
