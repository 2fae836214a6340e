// The built encoder as a child process, driven the way its parent drives it:
// records into its standard input, event lines out of its standard output,
// signals, and its exit status. Every wait has a timeout, so a test fails
// instead of hanging.
//
//   EncoderProcess encoder(EncoderProcess::withToken());
//   std::uint16_t port = encoder.readyPort();
//   ASSERT_TRUE(encoder.writeAll(client::frameRecord(64, 64, 1, frame)));
//   encoder.closeInput();
//   EXPECT_EQ(encoder.waitExit(), 0);
//
// A thread reads standard output all the time (unless told not to), so the
// encoder never finds its output full unless a test wants that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace zorvane::test {

using Milliseconds = std::chrono::milliseconds;

// A token the encoder accepts: 16 characters of the allowed set.
inline constexpr const char* kTestToken = "0123456789abcdef";

struct EncoderEvent {
  nlohmann::json json;  // a discarded value when the line is not JSON
  std::string raw;      // the bytes as written, line feed included (absent on a cut-off last line)
  std::string type() const;  // "type" when it is a string, else ""
};

struct EncoderOptions {
  std::string path;  // empty: the encoder this build made
  std::vector<std::string> arguments;
  // The child's whole environment besides PATH (and the sanitizers' *SAN_OPTIONS):
  // nothing of ours leaks in, so ZORV_* is exactly what a test sets here.
  std::vector<std::pair<std::string, std::string>> environment;
  bool readOutput = true;     // false: nobody drains stdout (a parent that stops reading)
  bool closeOutput = false;   // our end of stdout is closed before the child starts
  bool fillOutputPipe = false;  // stdout is a full pipe when the child starts
  int outputPipeBytes = 0;    // F_SETPIPE_SZ of stdout when above 0
  bool nonBlockingInput = false;  // stdin handed over with O_NONBLOCK set
  std::vector<int> blockedSignals;  // blocked in the mask the child starts with
  std::vector<int> inheritedFds;    // kept open in the child under the same numbers (a frame pool)
};

class EncoderProcess {
 public:
  // {"ZORV_VIDEO_TOKEN", kTestToken} and the arguments.
  static EncoderOptions withToken(std::vector<std::string> arguments = {});

  // Starts the child at once; a failure to start is a test failure.
  explicit EncoderProcess(EncoderOptions options);
  // Kills the child (by its pid) if it still runs.
  ~EncoderProcess();
  EncoderProcess(const EncoderProcess&) = delete;
  EncoderProcess& operator=(const EncoderProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Every byte into the child's stdin, or false once `timeout` passes or the
  // child closed its end (error() says which). Never blocks past the timeout.
  bool writeAll(std::span<const std::uint8_t> bytes, Milliseconds timeout = Milliseconds(10000));
  bool writeAll(std::string_view bytes, Milliseconds timeout = Milliseconds(10000));
  void closeInput();
  // True once the child has read every byte written into its stdin so far.
  bool waitInputDrained(Milliseconds timeout = Milliseconds(10000));
  // Closes our end of stdout: the child's next write fails.
  void closeOutput();
  // Stops draining stdout until resumeReading(); the pipe then fills up.
  void stopReading();
  void resumeReading();

  // The next line, in order. Absent on timeout or once stdout has ended and
  // every line was taken.
  std::optional<EncoderEvent> nextEvent(Milliseconds timeout = Milliseconds(5000));
  // The next event of this type; the ones before it are kept in skipped().
  std::optional<EncoderEvent> waitForEvent(const std::string& type, Milliseconds timeout = Milliseconds(5000));
  std::optional<EncoderEvent> waitForEvent(const std::function<bool(const EncoderEvent&)>& matches,
                                           Milliseconds timeout = Milliseconds(5000));
  const std::vector<EncoderEvent>& skipped() const { return skipped_; }
  std::vector<EncoderEvent> takeSkipped() { return std::exchange(skipped_, {}); }

  // Every byte read from stdout so far.
  std::string rawOutput() const;
  // True once the child closed its stdout (normally: it exited).
  bool waitOutputEnd(Milliseconds timeout = Milliseconds(5000));

  // The "ready" event's port, waiting for it if it has not come yet (events
  // before it go to skipped()). 0, with a test failure, when it does not come.
  std::uint16_t readyPort(Milliseconds timeout = Milliseconds(10000));

  bool sendSignal(int signal);
  // The exit status (0..255), or minus the signal that ended the child.
  // Absent, with a test failure, when the child is still running at the
  // timeout; it is then killed with SIGKILL.
  std::optional<int> waitExit(Milliseconds timeout = Milliseconds(10000));
  // Whether the child has exited, without waiting; reaps it if so.
  bool hasExited();

  const std::string& error() const { return error_; }

 private:
  void drain();
  void noteEvent(const EncoderEvent& event);
  std::optional<int> reap(bool block);

  EncoderOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  bool logsEvents_ = false;  // its lines are copied for the schema test
  int input_ = -1;
  int wake_[2] = {-1, -1};  // wakes the drain thread out of poll
  std::string error_;
  std::vector<EncoderEvent> skipped_;
  std::optional<std::uint16_t> port_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  int output_ = -1;
  bool reading_ = true;
  bool closeOutputRequested_ = false;
  bool stopping_ = false;
  bool outputEnded_ = false;
  std::string raw_;
  std::string partialLine_;
  std::deque<EncoderEvent> pending_;

  std::thread drainThread_;  // last: joined before the fields above go away
};

}  // namespace zorvane::test
