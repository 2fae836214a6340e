/*
 * Runs the encoder as a child process and hands its standard output to a test as parsed lines. One
 * drain thread reads the output pipe, cuts the bytes into lines and queues them in pending_ under
 * mutex_, signalling changed_; nextEvent takes them out, and the waits for a particular event are
 * built on it. Writing to the child, signalling it and reaping it happen on the caller's thread.
 * The wake_ pipe brings the drain thread out of poll when a flag has changed.
 */
#include "support/encoder_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/protocol_log.h"
#include "zorvane-client/child_process.h"

extern char** environ;

namespace zorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef ZORVANE_ENCODER_PATH
constexpr const char* kBuiltEncoder = ZORVANE_ENCODER_PATH;
#else
constexpr const char* kBuiltEncoder = "zorvane-encoder";
#endif

// A deadline already past gives 0, because poll takes a negative timeout as no limit at all.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// PATH, so the encoder could find tools if it ever runs any, and the
// sanitizers' settings, which change reports, not behaviour. Nothing else.
std::vector<std::string> childEnvironment(const EncoderOptions& options) {
  std::vector<std::string> environment;
  const char* path = std::getenv("PATH");
  environment.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  // Matched by suffix, so ASAN_OPTIONS and UBSAN_OPTIONS both pass.
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals != std::string_view::npos && text.substr(0, equals).ends_with("SAN_OPTIONS")) {
      environment.emplace_back(text);
    }
  }
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  return environment;
}

}  // namespace

// A line that did not parse holds a discarded value, not an object, so its type is empty and no
// wait for a named type matches it.
std::string EncoderEvent::type() const {
  if (!json.is_object()) return "";
  auto found = json.find("type");
  return found != json.end() && found->is_string() ? found->get<std::string>() : "";
}

EncoderOptions EncoderProcess::withToken(std::vector<std::string> arguments) {
  EncoderOptions options;
  options.arguments = std::move(arguments);
  options.environment = {{"ZORV_VIDEO_TOKEN", kTestToken}};
  return options;
}

EncoderProcess::EncoderProcess(EncoderOptions options) : options_(std::move(options)) {
  // A child that is gone makes our writes fail with EPIPE, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  reading_ = options_.readOutput;

  int outputPipe[2];
  // The wake pipe is non-blocking so that the loop emptying it in drain() ends when no byte is
  // left instead of hanging.
  if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Resized before the filling below, so that the fill meets the final capacity.
  if (options_.outputPipeBytes > 0) ::fcntl(outputPipe[1], F_SETPIPE_SZ, options_.outputPipeBytes);
  if (options_.fillOutputPipe) {
    // Filled through a non-blocking description, then handed over blocking:
    // if the encoder did not make its stdout non-blocking, its first write
    // would hang, and the test's exit timeout would show it.
    setNonBlocking(outputPipe[1], true);
    std::vector<char> filler(65536, ' ');
    while (::write(outputPipe[1], filler.data(), filler.size()) > 0 || errno == EINTR) {
    }
    // Single bytes take up whatever room the large blocks left.
    while (::write(outputPipe[1], filler.data(), 1) > 0 || errno == EINTR) {
    }
    setNonBlocking(outputPipe[1], false);
  }
  if (options_.closeOutput) {
    ::close(outputPipe[0]);
    // With the reading end gone before the child starts, the child's first write to standard
    // output meets a broken pipe.
    outputPipe[0] = -1;
  }

  client::SpawnRequest request;
  request.path = options_.path.empty() ? kBuiltEncoder : options_.path;
  request.arguments = options_.arguments;
  // Only the encoder's own lines are protocol, wrapped or not; a stdout
  // filled with spaces beforehand would show in front of its first line.
  logsEvents_ = !options_.fillOutputPipe &&
                (request.path == kBuiltEncoder ||
                 std::find(request.arguments.begin(), request.arguments.end(), kBuiltEncoder) != request.arguments.end());
  request.environment = childEnvironment(options_);
  request.pipeOutput = false;
  request.outputFd = outputPipe[1];
  request.nonBlockingInput = options_.nonBlockingInput;
  request.blockedSignals = options_.blockedSignals;
  request.inheritedFds = options_.inheritedFds;
  std::string failure;
  // Whatever the outcome, our copy of the writing end is closed right after this: while it stayed
  // open, the drain thread would never see the end of the output.
  auto child = client::spawnChild(request, failure);
  ::close(outputPipe[1]);
  // A failed spawn is reported to the test and leaves the object without a child or a drain
  // thread.
  if (!child) {
    ADD_FAILURE() << failure;
    if (outputPipe[0] >= 0) ::close(outputPipe[0]);
    return;
  }
  pid_ = child->pid;
  input_ = child->input;
  setNonBlocking(input_, true);  // our end only: the child's stays blocking
  output_ = outputPipe[0];
  // With nothing to read, a wait for events must return at once, not run to its timeout.
  if (output_ < 0) outputEnded_ = true;
  drainThread_ = std::thread([this] { drain(); });
}

// The order matters: the child is killed and reaped, then the drain thread is joined, and only
// then are the descriptors closed, since the thread may be polling them until it ends.
EncoderProcess::~EncoderProcess() {
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The thread sleeps either on changed_ or in poll, so both are woken.
  changed_.notify_all();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (drainThread_.joinable()) drainThread_.join();
  for (int fd : {input_, output_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Runs on drainThread_ until stopping_ is set. Each round looks at the flags under the lock, then
// polls and reads without it, so that a silent pipe does not hold up callers. While reading is
// paused or the output has ended, it sleeps on changed_ instead.
void EncoderProcess::drain() {
  char buffer[65536];
  while (true) {
    int fd;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] {
        return stopping_ || closeOutputRequested_ || (reading_ && output_ >= 0 && !outputEnded_);
      });
      if (stopping_) return;
      // Closed here, on the thread that polls and reads it, so the descriptor cannot vanish, or
      // its number be reused, in the middle of a read.
      if (closeOutputRequested_) {
        if (output_ >= 0) ::close(output_);
        output_ = -1;
        outputEnded_ = true;
        closeOutputRequested_ = false;
        changed_.notify_all();
        continue;
      }
      fd = output_;
    }
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) continue;  // EINTR
    // Looked at before the output, so a request to stop reading is honoured even when more data is
    // waiting.
    if (entries[1].revents) {
      char ignored[64];
      while (::read(wake_[0], ignored, sizeof ignored) > 0) {
      }
      continue;  // look at the flags again
    }
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // An error other than EINTR ends the output just as end of file does.
    if (count <= 0) {
      if (!partialLine_.empty()) {
        // A last line without its line feed still counts, so tests see it.
        EncoderEvent event;
        event.raw = std::exchange(partialLine_, {});
        // The false turns exceptions off: text that is not JSON becomes a discarded value, and the
        // event is queued all the same.
        event.json = nlohmann::json::parse(event.raw, nullptr, false);
        if (logsEvents_) logEncoderEvent(event.raw);
        pending_.push_back(std::move(event));
      }
      outputEnded_ = true;
    } else {
      raw_.append(buffer, static_cast<std::size_t>(count));
      partialLine_.append(buffer, static_cast<std::size_t>(count));
      std::size_t lineEnd;
      // A read can end in the middle of a line, and the rest then waits for the next one. From
      // "{}\n{" the first line end is at 2: raw gets the 3 bytes "{}\n", the parser gets "{}", and
      // "{" stays in partialLine_.
      while ((lineEnd = partialLine_.find('\n')) != std::string::npos) {
        EncoderEvent event;
        event.raw = partialLine_.substr(0, lineEnd + 1);
        partialLine_.erase(0, lineEnd + 1);
        event.json = nlohmann::json::parse(std::string_view(event.raw).substr(0, lineEnd), nullptr, false);
        if (logsEvents_) logEncoderEvent(std::string_view(event.raw).substr(0, lineEnd));
        pending_.push_back(std::move(event));
      }
    }
    changed_.notify_all();
  }
}

// Our end is non-blocking, so a full pipe gives EAGAIN and poll then waits for room, within one
// deadline for the whole call. After a failure the child may already have part of the bytes, so
// repeating the call would send those twice.
bool EncoderProcess::writeAll(std::span<const std::uint8_t> bytes, Milliseconds timeout) {
  if (input_ < 0) {
    error_ = "the input is closed";
    return false;
  }
  auto deadline = Clock::now() + timeout;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = ::write(input_, bytes.data() + written, bytes.size() - written);
    if (count >= 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      error_ = "the encoder closed its input after " + std::to_string(written) + " bytes";
      return false;
    }
    if (errno != EAGAIN) {
      error_ = std::string("write: ") + std::strerror(errno);
      return false;
    }
    pollfd entry{input_, POLLOUT, 0};
    if (::poll(&entry, 1, remainingMs(deadline)) == 0) {
      error_ = "the encoder took only " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
               " bytes in time";
      return false;
    }
  }
  return true;
}

// True means the child has taken every byte out of the pipe, not that it has acted on them. The
// deadline is checked after the count, so even a timeout of 0 gets one look.
bool EncoderProcess::waitInputDrained(Milliseconds timeout) {
  if (input_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int unread = 0;
    // On a pipe, either end tells how many bytes are still waiting in it.
    if (ioctl(input_, FIONREAD, &unread) != 0) return false;
    if (unread == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Milliseconds(2));
  }
}

bool EncoderProcess::writeAll(std::string_view bytes, Milliseconds timeout) {
  return writeAll(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), timeout);
}

void EncoderProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // Makes a second close harmless and lets writeAll fail with a message instead of writing to a
  // reused descriptor number.
  input_ = -1;
}

void EncoderProcess::closeOutput() {
  std::unique_lock lock(mutex_);
  if (output_ < 0) return;
  closeOutputRequested_ = true;
  changed_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // The drain thread closes it at its next wake-up, which the byte above makes
  // immediate; bounded all the same, like every wait here.
  if (!changed_.wait_for(lock, Milliseconds(10000), [this] { return output_ < 0; })) {
    ADD_FAILURE() << "standard output was not closed within 10 s";
  }
}

// A read already under way may still deliver its bytes. After that the output stays in the pipe,
// and once that is full the child's writes no longer get through.
void EncoderProcess::stopReading() {
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
  }
  (void)!::write(wake_[1], "x", 1);
}

void EncoderProcess::resumeReading() {
  {
    std::lock_guard lock(mutex_);
    reading_ = true;
  }
  // A paused thread sleeps on changed_, not in poll, so no wake byte is needed.
  changed_.notify_all();
}

// Keeps the first usable port and ignores later ones. The range check comes before the cast, which
// would turn 70000 into 4464.
void EncoderProcess::noteEvent(const EncoderEvent& event) {
  if (port_ || event.type() != "ready") return;
  auto port = event.json.find("port");
  if (port != event.json.end() && port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535) {
    port_ = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
}

std::optional<EncoderEvent> EncoderProcess::nextEvent(Milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return !pending_.empty() || outputEnded_; });
  // Lines queued before the output ended are still handed out; empty here means a timeout or
  // nothing more to come.
  if (pending_.empty()) return std::nullopt;
  EncoderEvent event = std::move(pending_.front());
  pending_.pop_front();
  lock.unlock();
  noteEvent(event);
  return event;
}

// One deadline covers the whole search, so a steady stream of other events does not extend it.
// Events passed over move to skipped_, and nextEvent does not return them again.
std::optional<EncoderEvent> EncoderProcess::waitForEvent(const std::function<bool(const EncoderEvent&)>& matches,
                                                         Milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto event = nextEvent(Milliseconds(remainingMs(deadline)));
    if (!event) return std::nullopt;
    if (matches(*event)) return event;
    skipped_.push_back(std::move(*event));
  }
}

std::optional<EncoderEvent> EncoderProcess::waitForEvent(const std::string& type, Milliseconds timeout) {
  return waitForEvent([&type](const EncoderEvent& event) { return event.type() == type; }, timeout);
}

// Returns a copy, since the drain thread may append to raw_ at any moment.
std::string EncoderProcess::rawOutput() const {
  std::lock_guard lock(mutex_);
  return raw_;
}

// The end can be reached with events still queued, so true does not mean that they have all been
// taken.
bool EncoderProcess::waitOutputEnd(Milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return outputEnded_; });
}

std::uint16_t EncoderProcess::readyPort(Milliseconds timeout) {
  // Set by noteEvent as events are taken, so this also works when the test has already read the
  // "ready" line itself.
  if (port_) return *port_;
  auto ready = waitForEvent("ready", timeout);
  if (!ready || !port_) {
    ADD_FAILURE() << "no usable \"ready\" event" << (ready ? ": " + ready->raw : std::string());
    return 0;
  }
  return *port_;
}

bool EncoderProcess::sendSignal(int signal) {
  if (pid_ <= 0 || reap(false)) return false;  // never signal a pid we already reaped
  return ::kill(pid_, signal) == 0;
}

// The status is kept because waitpid gives it only once. An exit code is stored as it is and a
// signal as its negative: exit 3 gives 3, SIGKILL gives -9. Without blocking, a child still
// running gives nullopt.
std::optional<int> EncoderProcess::reap(bool block) {
  if (exitStatus_ || pid_ <= 0) return exitStatus_;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return std::nullopt;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return exitStatus_;
}

bool EncoderProcess::hasExited() { return reap(false).has_value(); }

// Polls every 5 ms. On timeout the child is killed and the caller gets nullopt, though the status
// is recorded and hasExited() is true from then on.
std::optional<int> EncoderProcess::waitExit(Milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the encoder did not exit within " << timeout.count() << " ms; killed";
      ::kill(pid_, SIGKILL);
      reap(true);
      return std::nullopt;
    }
    std::this_thread::sleep_for(Milliseconds(5));
  }
  // Let the reader catch up with what the child wrote before it exited.
  bool draining;
  {
    std::lock_guard lock(mutex_);
    draining = reading_;
  }
  // Skipped while reading is paused, as the end of the output would then not be noticed and the
  // wait would only run out.
  if (draining) waitOutputEnd(Milliseconds(2000));
  return exitStatus_;
}

}  // namespace zorvane::test
