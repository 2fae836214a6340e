/*
 * Runs an encoder process and turns its pipes into calls that wait, send and report.
 * Encoder::start spawns the child with a token in its environment and starts a reader thread,
 * which parses standard output into indexed events and passes standard error on. Callers write
 * frames and commands under writeMutex, then wait on the condition variable until the reader
 * publishes a matching event. The reader never takes writeMutex, so a caller may hold it while
 * waiting for the output to end. Shutting down goes in order: close the input, reap the child, let
 * the reader finish.
 */
#include "zorvane-client/encoder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zorvane-client/child_process.h"
#include "zorvane-client/frame_writer.h"
#include "zorvane-client/monotonic.h"
#include "zorvane-client/records.h"

#include "json.h"

extern char** environ;

namespace zorvane::client {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Events kept for nextEvent: at about two lines a second, minutes of them
// for a parent that reads late, and a bounded memory for one that never does.
constexpr std::size_t kKeptEvents = 4096;
// Final statuses kept by take, for a wait that comes after its line left
// the events kept.
constexpr std::size_t kKeptFinals = 64;
// Takes whose latest status is kept to tell its copies: more than the
// encoder ever repeats at once.
constexpr std::size_t kRepeatableTakes = 8;
// Checked in commandText against the size of the JSON text, before a record is built from it.
constexpr std::size_t kMaximumCommandBytes = 4096;
// Multi-megabyte frames through the pipe cost fewer wake-ups with 1 MiB than
// with the default 64 KiB; a hint, the default works too.
constexpr int kPipeBytes = 1 << 20;
// How long an ended encoder is given to have said why and exited.
constexpr Milliseconds kEndGrace{5000};
// Must stay the same as the text spawnEncoder puts before a configuration problem: start compares
// against it to choose InvalidConfiguration over a plain EncoderError.
constexpr char kRefusedHere[] = "the encoder would refuse its configuration: ";
constexpr char kErrorPrefix[] = "zorvane-encoder: ";

std::string randomToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // The array holds 62 characters and a closing zero, so sizeof is 63 and the highest index drawn
  // is 61, both bounds being included.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string token;
  for (int i = 0; i < 32; ++i) token += kAlphabet[pick(random)];
  return token;
}

// A write into a pipe whose reader is gone raises SIGPIPE, which would end
// the parent unless it ignores the signal, and that is the parent's own
// choice: the signal is blocked on this thread for the write, and one the
// write raised is taken back, so the write fails with EPIPE instead.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending belongs to the parent; it is remembered so that the destructor
    // does not take it away.
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    // The calls below may change errno, and whoever made the failed write may still want to read
    // it after this object is gone.
    const int saved = errno;
    sigset_t pending;
    sigpending(&pending);
    if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
      // A zero timeout takes the pending signal without waiting. This must come before the old
      // mask returns, or the signal would be delivered at that moment.
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool pendingBefore_ = false;
};

// Folds a waitpid status into one number: an exit with 3 gives 3, a death by SIGKILL, signal 9,
// gives -9.
int statusOf(int waited) {
  if (WIFEXITED(waited)) return WEXITSTATUS(waited);
  if (WIFSIGNALED(waited)) return -WTERMSIG(waited);
  return -1;
}

std::string commandText(const Json& command) {
  std::string text;
  try {
    // dump throws on a string that is not UTF-8, which a file path may well be; callers get
    // invalid_argument instead of the JSON library's own exception.
    text = command.dump();
  } catch (const Json::exception&) {
    throw std::invalid_argument("a command's strings must be UTF-8, which JSON carries; this path is not");
  }
  if (text.size() > kMaximumCommandBytes) {
    throw std::invalid_argument("a command is at most 4096 bytes of JSON, this one " + std::to_string(text.size()));
  }
  return text;
}

std::string milliseconds(Milliseconds timeout) { return std::to_string(timeout.count()) + " ms"; }

}  // namespace

InvalidConfiguration::InvalidConfiguration(const std::string& message, std::string encoderLine)
    : EncoderError(message), encoderLine_(std::move(encoderLine)) {}

EncoderEnded::EncoderEnded(const std::string& message, std::optional<ErrorEvent> event,
                           std::optional<int> exitStatus)
    : EncoderError(message), event_(std::move(event)), exitStatus_(exitStatus) {}

TakeRefused::TakeRefused(RecordingStatus status)
    : EncoderError("record_start refused: " + status.error), status_(std::move(status)) {}

std::string randomUuid() {
  std::random_device random;
  std::array<std::uint8_t, 16> bytes{};
  // Each 32-bit draw fills four bytes, lowest first, so four draws fill all sixteen.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = random();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // The low four bits stay random: 0xAB becomes 0x4B, which is why the third group of the text
  // starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or
  // b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two digits per byte, so dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

// Checks the form alone: 36 characters, dashes at exactly the four places, hex digits of either
// case elsewhere. Version and variant are not looked at.
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

struct __attribute__((visibility("hidden"))) Encoder::Impl {
  EncoderOptions options;
  std::string token;
  SpawnedEncoder spawned;

  // The input: one writer at a time, so records never interleave.
  std::mutex writeMutex;
  std::unique_ptr<FrameWriter> writer;
  bool inputClosed = false;

  // The reader thread's: it ends at the end of both outputs, or when woken.
  int wake[2] = {-1, -1};
  std::thread reader;

  // Guards the events and what is derived from them, from here down to lastErrorLine, except
  // repeatable, which the reader thread alone touches. Each change a waiter may care about is
  // followed by notify_all on changed.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  std::uint64_t firstIndex = 0;  // the index of events.front() among every event read
  std::uint64_t cursor = 0;      // nextEvent's next index
  std::uint64_t lost = 0;
  std::optional<Stats> latestStats;
  // Each take's latest status line other than "recording", oldest take
  // first: its copies are repeats. The encoder repeats those of the takes
  // alive and of the one that ended last, so their copies come interleaved.
  std::deque<std::pair<std::string, std::string>> repeatable;
  // The event index from which each take's lines can appear, set just before its record_start is
  // sent, so that waitForStatus need not look at older events.
  std::unordered_map<std::string, std::uint64_t> takeStarts;
  std::deque<RecordingStatus> finals;
  std::optional<ErrorEvent> errorEvent;
  bool outputDone = false;
  bool errorDone = false;
  std::string lastErrorLine;
  Ready readyEvent;

  // Guards exit. A child can be collected by waitpid only once, so the status is stored here for
  // everyone who asks later.
  std::mutex reapMutex;
  std::optional<int> exit;
  bool closed = false;

  ~Impl() {
    // The reader must have ended before its descriptors are closed, or it could poll and read
    // numbers that meanwhile belong to other files.
    stopReader();
    if (writer) writer.reset();
    for (int* fd : {&spawned.child.input, &spawned.child.output, &spawned.child.error, &wake[0], &wake[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    // Reached with a live child when start throws after the spawn; killing and collecting it
    // leaves neither a stray process nor a zombie.
    if (spawned.child.pid > 0 && !tryReap()) {
      ::kill(spawned.child.pid, SIGKILL);
      reapBlocking();
    }
  }

  // --- the reader thread ---

  void run() {
    // The reader's loop. Both outputs are drained side by side, so that an encoder writing a lot
    // to one of them does not block on a full pipe while the other is being read.
    EventLineSplitter lines;
    std::string errorLine;  // a person's line, kept up to 4096 bytes
    std::vector<char> buffer(1 << 16);
    bool outputOpen = spawned.child.output >= 0;
    bool errorOpen = spawned.child.error >= 0;
    while (outputOpen || errorOpen) {
      // poll skips entries whose descriptor is -1, which is how an output that has ended drops out
      // while the other goes on.
      pollfd fds[3] = {{outputOpen ? spawned.child.output : -1, POLLIN, 0},
                       {errorOpen ? spawned.child.error : -1, POLLIN, 0},
                       {wake[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake byte is left unread and checked first, so a request to stop wins over output that
      // is still waiting.
      if (fds[2].revents != 0) break;
      // Anything in revents leads to a read, not just POLLIN: a hang-up without data is then seen
      // as end of file.
      if (fds[0].revents != 0) {
        const ssize_t count = ::read(spawned.child.output, buffer.data(), buffer.size());
        std::vector<EventLineSplitter::Line> read;
        if (count > 0) {
          lines.append(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)), read);
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
          // The output may end without a newline; what is left is still published as a line.
          if (auto last = lines.finish()) read.push_back(std::move(*last));
          outputOpen = false;
        }
        for (auto& line : read) publish(std::move(line));
        // Set only after the last lines are published, so whoever sees outputDone can already find
        // every event that was read.
        if (!outputOpen) markDone(outputDone);
      }
      if (fds[1].revents != 0) {
        const ssize_t count = ::read(spawned.child.error, buffer.data(), buffer.size());
        if (count > 0) {
          for (ssize_t i = 0; i < count; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (c == '\n') {
              passErrorLine(errorLine);
              errorLine.clear();
            } else if (errorLine.size() < kMaximumEventLineBytes) {
              errorLine += c;
            }
          }
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
          if (!errorLine.empty()) passErrorLine(errorLine);
          errorOpen = false;
          markDone(errorDone);
        }
      }
    }
    // However the loop ended, by end of file, wake or a failed poll, no more events will come.
    // Both flags are set so that waiters do not sit out their deadlines.
    std::lock_guard lock(mutex);
    outputDone = errorDone = true;
    changed.notify_all();
  }

  void markDone(bool& flag) {
    std::lock_guard lock(mutex);
    flag = true;
    changed.notify_all();
  }

  void passErrorLine(const std::string& line) {
    // Lines are passed on whole and flushed at once, empty ones too.
    if (options.errorOutput) {
      std::fwrite(line.data(), 1, line.size(), options.errorOutput);
      std::fputc('\n', options.errorOutput);
      std::fflush(options.errorOutput);
    }
    // An empty line must not replace the last one that says something, since encoderLine quotes it
    // in errors.
    if (line.empty()) return;
    std::lock_guard lock(mutex);
    lastErrorLine = line;
  }

  // Turns one line into an event, marks it if it repeats, updates what is derived from it and
  // stores it, all in the reader thread.
  void publish(EventLineSplitter::Line line) {
    const double now = monotonicSeconds();
    // A line that was cut off is not valid JSON any more, so it is kept as text instead of being
    // parsed.
    Event event = line.cutOff ? Event(OtherEvent{"", std::move(line.text), true, now}) : parseEvent(line.text, now);
    if (auto* status = std::get_if<RecordingStatus>(&event); status && !status->isRefusal() &&
                                                             status->state != TakeState::kRecording) {
      // Compares the whole line with the take's last one. Lines A, A, B, B give new, repeated,
      // new, repeated. A changed line moves its take to the back, so beyond eight takes the one
      // longest without a change is dropped.
      auto latest = std::find_if(repeatable.begin(), repeatable.end(),
                                 [&](const auto& kept) { return kept.first == status->id; });
      if (latest != repeatable.end() && latest->second == status->line) {
        status->repeated = true;
      } else {
        if (latest != repeatable.end()) repeatable.erase(latest);
        repeatable.emplace_back(status->id, status->line);
        if (repeatable.size() > kRepeatableTakes) repeatable.pop_front();
      }
    }
    std::lock_guard lock(mutex);
    if (auto* stats = std::get_if<Stats>(&event)) latestStats = *stats;
    // Only the first error is kept: ended() names it as the cause.
    if (auto* error = std::get_if<ErrorEvent>(&event); error && !errorEvent) errorEvent = *error;
    if (auto* status = std::get_if<RecordingStatus>(&event);
        status && status->isFinal() && !status->repeated && !status->isRefusal()) {
      finals.push_back(*status);
      if (finals.size() > kKeptFinals) finals.pop_front();
    }
    events.push_back(std::move(event));
    if (events.size() > kKeptEvents) {
      // The front event is about to go and nextEvent has not handed it out. With firstIndex and
      // cursor both 10, lost grows by one and both end at 11; with cursor at 12 the event was
      // already read and nothing counts as lost.
      if (cursor <= firstIndex) {
        ++lost;
        cursor = firstIndex + 1;
      }
      events.pop_front();
      ++firstIndex;
    }
    changed.notify_all();
  }

  void stopReader() {
    // Makes a second call do nothing: finish stops the reader, and the destructor calls this
    // again.
    if (!reader.joinable()) return;
    if (wake[1] >= 0) {
      const char byte = 0;
      while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    reader.join();
  }

  // --- waiting for events ---

  // The first event from `from` on that `matches`, waiting until the
  // deadline; absent when it did not come, or the output ended without it.
  template <typename Matches>
  std::optional<Event> waitFor(std::uint64_t from, Matches matches, Clock::time_point deadline) {
    // The mutex is held while matches runs, so matches must not call anything that locks it again.
    std::unique_lock lock(mutex);
    std::uint64_t index = from;
    for (;;) {
      // Events may have been dropped during the wait; the index jumps to the oldest still kept. It
      // is never reset, so no event is looked at twice.
      index = std::max(index, firstIndex);
      for (; index < firstIndex + events.size(); ++index) {
        const Event& event = events[index - firstIndex];
        // Returned as a copy, since the stored event can be dropped as soon as the lock is
        // released.
        if (matches(event)) return event;
      }
      // Tested after the scan, so an event already kept is found even with a deadline that has
      // passed or an output that has ended.
      if (outputDone || Clock::now() >= deadline) return std::nullopt;
      changed.wait_until(lock, deadline);
    }
  }

  std::uint64_t nextIndex() const {
    std::lock_guard lock(mutex);
    return firstIndex + events.size();
  }

  // The flag comes by reference and is read anew under the mutex at each wake-up; it must be one
  // that the mutex guards.
  bool waitDone(const bool& flag, Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return flag; });
  }

  // --- the process ---

  bool tryReap() {
    std::lock_guard lock(reapMutex);
    if (exit) return true;
    // waitpid takes 0 and negative numbers as groups of children, and could then collect one that
    // belongs to someone else in the parent.
    if (spawned.child.pid <= 0) return false;
    int waited = 0;
    pid_t result;
    do {
      result = ::waitpid(spawned.child.pid, &waited, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == spawned.child.pid) exit = statusOf(waited);
    return exit.has_value();
  }

  // Asks every 5 ms, and at least once, so a deadline already past still notices a child that has
  // exited.
  bool reapUntil(Clock::time_point deadline) {
    while (!tryReap()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(Milliseconds(5));
    }
    return true;
  }

  void reapBlocking() {
    // The lock is held for the whole wait, and tryReap in other threads waits with it. The callers
    // have therefore sent SIGKILL or seen the exit first.
    std::lock_guard lock(reapMutex);
    if (exit || spawned.child.pid <= 0) return;
    int waited = 0;
    pid_t result;
    do {
      result = ::waitpid(spawned.child.pid, &waited, 0);
    } while (result < 0 && errno == EINTR);
    if (result == spawned.child.pid) exit = statusOf(waited);
  }

  void signal(int number) {
    // Once the child is collected its pid may be given to another process, so no signal goes out
    // after that.
    if (!tryReap()) ::kill(spawned.child.pid, number);
  }

  std::optional<int> exitStatus() {
    tryReap();
    // Locked again only after tryReap has let go, because the mutex is not recursive.
    std::lock_guard lock(reapMutex);
    return exit;
  }

  // The last line the encoder wrote on its standard error, once it closed
  // it (waiting up to the deadline), without "zorvane-encoder: ".
  std::string encoderLine(Clock::time_point deadline) {
    waitDone(errorDone, deadline);
    std::lock_guard lock(mutex);
    std::string_view line = lastErrorLine;
    if (line.starts_with(kErrorPrefix)) line.remove_prefix(sizeof(kErrorPrefix) - 1);
    return std::string(line);
  }

  // Why the encoder no longer reads its input: its "error" line, written
  // before it exits, or its exit status.
  EncoderEnded ended() {
    // One deadline for both waits, so together they take at most about 5 seconds. The output comes
    // first, since the error line it may carry explains more than an exit status.
    const auto deadline = Clock::now() + kEndGrace;
    waitDone(outputDone, deadline);
    reapUntil(deadline);
    std::optional<ErrorEvent> said;
    {
      std::lock_guard lock(mutex);
      said = errorEvent;
    }
    const auto status = exitStatus();
    if (said) return EncoderEnded("the encoder ended: " + said->message, said, status);
    if (status) return EncoderEnded("the encoder ended (exit status " + std::to_string(*status) + ")", said, status);
    return EncoderEnded("the encoder stopped reading its input", said, status);
  }

  // The end of the output counts as well as the exit: an encoder that has closed it can answer
  // nothing more, even if its process has not been collected yet.
  bool gone() {
    {
      std::lock_guard lock(mutex);
      if (outputDone) return true;
    }
    return exitStatus().has_value();
  }

  // --- the input ---

  void checkOpen() {
    if (inputClosed) {
      throw EncoderEnded("the encoder's input is closed (closeInput): nothing more can be sent", std::nullopt,
                         exitStatus());
    }
  }

  template <typename Write>
  void send(Write write) {
    bool written;
    int failure = 0;
    {
      SigpipeBlocked blocked;
      written = write();
      // errno is read right after the write, before anything else can change it.
      failure = errno;
    }
    if (written) return;
    // EPIPE means that nobody reads the pipe any more. ended() may wait for seconds, so it is
    // called after the block above has restored the signal mask.
    if (failure == EPIPE) throw ended();
    throw EncoderError(std::string("writing to the encoder's input failed: ") + std::strerror(failure));
  }

  void sendCommand(const std::string& text) { sendCommands(std::span(&text, 1)); }

  // The records of all of them in one write, so that nothing comes between.
  void sendCommands(std::span<const std::string> texts) {
    // The records are built before the lock is taken, so writers wait only for the write itself.
    std::vector<std::uint8_t> records;
    for (const std::string& text : texts) {
      const auto record = commandRecord(text);
      records.insert(records.end(), record.begin(), record.end());
    }
    std::lock_guard lock(writeMutex);
    checkOpen();
    send([&] { return writer->writeBytes(records); });
  }

  // Sends `commands`, the last of them the record_start of take `id`, and
  // waits for that take's first answer: its "starting", or the refusal
  // (thrown). A start of the running take is answered with its current
  // status.
  RecordingStatus startWith(const std::string& id, std::span<const std::string> commands, Clock::time_point deadline,
                            Milliseconds timeout) {
    // Its answer comes after the commands: only lines read from here on.
    const std::uint64_t from = nextIndex();
    {
      std::lock_guard lock(mutex);
      takeStarts[id] = from;
    }
    sendCommands(commands);
    auto answer = waitFor(
        from,
        [&](const Event& event) {
          const auto* status = std::get_if<RecordingStatus>(&event);
          return status && status->id == id && !status->repeated;
        },
        deadline);
    if (!answer) {
      // waitFor gives nothing both on a timeout and at the end of the output; only the latter
      // deserves the encoder's own reason.
      if (gone()) throw ended();
      throw EncoderError("no answer to record_start of " + id + " within " + milliseconds(timeout));
    }
    auto status = std::get<RecordingStatus>(*std::move(answer));
    if (status.isRefusal()) throw TakeRefused(std::move(status));
    return status;
  }

  void closeInput() {
    // Waits for a write in progress, so a record is not cut in half. The end of file this gives
    // the encoder is its sign to finish.
    std::lock_guard lock(writeMutex);
    if (inputClosed) return;
    // The writer works on this descriptor, so it goes before the descriptor is closed.
    writer.reset();
    if (spawned.child.input >= 0) ::close(spawned.child.input);
    spawned.child.input = -1;
    inputClosed = true;
  }

  // After the exit: the rest of the output read, the thread ended. The
  // pool stays until this object goes, so pool() stays valid.
  void finish() {
    // The two waits share these 2 seconds. Another process that inherited the outputs could hold
    // them open after the encoder's exit; stopReader then ends the thread all the same.
    const auto deadline = Clock::now() + Milliseconds(2000);
    waitDone(outputDone, deadline);
    waitDone(errorDone, deadline);
    stopReader();
    // Tells the destructor and the move assignment that there is nothing left to close.
    closed = true;
  }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    // The encoder held so far is shut down in full before the other takes its place, which can
    // take as long as closeTimeout and the signals after it. Exceptions are swallowed because the
    // operator is noexcept.
    if (impl_ && !impl_->closed) {
      try {
        close(impl_->options.closeTimeout);
      } catch (...) {
      }
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Encoder::~Encoder() {
  // impl_ is null after a move, and closed is set after close or kill; otherwise the destructor
  // waits as close does.
  if (!impl_ || impl_->closed) return;
  try {
    close(impl_->options.closeTimeout);
  } catch (...) {
  }
}

Encoder Encoder::start(const EncoderOptions& options) {
  if (options.sharedMemory && (options.poolSlots == 0 || options.poolSlots > FramePool::kMaximumSlots)) {
    throw std::invalid_argument("a frame pool has 1 to 64 slots");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->token = options.token ? *options.token : randomToken();

  EncoderSpawnRequest request;
  request.process.path = options.path;
  request.process.arguments = options.arguments;
  std::vector<std::string> environment;
  if (options.environment) {
    environment = *options.environment;
  } else {
    // The parent's environment is copied because the token has to be put into it, and the parent's
    // own must not change.
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  }
  // Every older definition must go: the child's getenv finds the first one, so a token appended
  // behind it would have no effect.
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("ZORV_VIDEO_TOKEN="); });
  environment.push_back("ZORV_VIDEO_TOKEN=" + impl->token);
  request.process.environment = std::move(environment);
  request.process.pipeError = true;  // read here, passed on, and its last line kept for the errors
  request.sharedMemory = options.sharedMemory;
  request.poolSlots = options.poolSlots;
  request.notices = options.notices;

  std::string error;
  auto spawned = spawnEncoder(request, error);
  if (!spawned) {
    if (error.starts_with(kRefusedHere)) throw InvalidConfiguration(error, "");
    throw EncoderError("the encoder did not start: " + error);
  }
  impl->spawned = std::move(*spawned);
  ::fcntl(impl->spawned.child.input, F_SETPIPE_SZ, kPipeBytes);
  // The writer is in place before the reader thread starts. From the spawn on, an exception
  // destroys impl, which kills and collects the child.
  impl->writer = std::make_unique<FrameWriter>(impl->spawned.child.input);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    throw EncoderError(std::string("the encoder's reader cannot start: ") + std::strerror(errno));
  }
  // Moving the unique_ptr into the Encoder leaves Impl at its address, so the thread's pointer
  // stays valid. The destructor joins the thread before the object goes.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->run(); });

  const auto deadline = Clock::now() + options.readyTimeout;
  // Whichever comes first decides. Nothing is returned when the output ends or readyTimeout passes
  // without either.
  auto first = impl->waitFor(
      0, [](const Event& event) { return std::holds_alternative<Ready>(event) || std::holds_alternative<ErrorEvent>(event); },
      deadline);
  if (first && std::holds_alternative<Ready>(*first)) {
    impl->readyEvent = std::get<Ready>(*first);
    return Encoder(std::move(impl));
  }

  // It did not start: say why, with its own line on standard error.
  std::string reason;
  bool refused = false;
  if (first) {
    reason = std::get<ErrorEvent>(*first).message;
    // Compared with the encoder's exact words; any other message becomes a plain EncoderError.
    refused = reason == "invalid helper configuration";
    // It exits at once, its line on standard error written first.
    impl->reapUntil(Clock::now() + kEndGrace);
  } else if (impl->gone()) {
    impl->reapUntil(Clock::now() + kEndGrace);
    const auto status = impl->exitStatus();
    reason = "it ended before it was ready" +
             (status ? " (exit status " + std::to_string(*status) + ")" : std::string());
  } else {
    reason = "no ready event within " + milliseconds(options.readyTimeout);
  }
  // Does nothing to a child already collected. For one still running, the kill also closes its
  // standard error, so that encoderLine below need not wait out its 5 seconds.
  impl->signal(SIGKILL);
  impl->reapBlocking();
  const std::string said = impl->encoderLine(Clock::now() + kEndGrace);
  const std::string message = "the encoder did not start: " + reason + (said.empty() ? "" : " (" + said + ")");
  if (refused) throw InvalidConfiguration(message, said);
  throw EncoderError(message);
}

const Ready& Encoder::ready() const { return impl_->readyEvent; }
std::uint16_t Encoder::port() const { return impl_->readyEvent.port; }
const std::string& Encoder::token() const { return impl_->token; }
pid_t Encoder::pid() const { return impl_->spawned.child.pid; }
FramePool* Encoder::pool() const { return impl_->spawned.pool.get(); }
const std::string& Encoder::poolFailure() const { return impl_->spawned.poolFailure; }

void Encoder::writeFrame(std::uint16_t width, std::uint16_t height, std::uint64_t id,
                         std::span<const std::uint8_t> rgba) {
  if (!isAcceptedFrameSize(width, height)) {
    throw std::invalid_argument("a " + std::to_string(width) + "x" + std::to_string(height) +
                                " frame is not one the encoder takes: both sides even, 2 to 1920, the shorter "
                                "at most 1080");
  }
  // A 1920x1080 frame gives 1920 * 1080 * 4 = 8294400 bytes, which fits the 32-bit length in the
  // record header.
  const std::size_t expected = std::size_t{width} * height * 4;
  if (rgba.size() != expected) {
    throw std::invalid_argument(std::to_string(width) + "x" + std::to_string(height) + " RGBA is " +
                                std::to_string(expected) + " bytes, not " + std::to_string(rgba.size()));
  }
  if (id == 0) throw std::invalid_argument("frame ids start at 1");
  Impl& impl = *impl_;
  // Held until the frame is sent, the wait for a slot included, so commands from other threads
  // wait as well.
  std::lock_guard lock(impl.writeMutex);
  impl.checkOpen();
  FramePool* pool = impl.spawned.pool.get();
  if (!pool) {
    // Without a pool the pixels themselves go through the pipe behind their header.
    impl.send([&] { return impl.writer->write(recordHeader(static_cast<std::uint32_t>(expected), width, height, id), rgba); });
    return;
  }
  // In short steps, so that an encoder that ended, which will never let go
  // of its slots, ends the wait at once.
  const auto deadline = Clock::now() + impl.options.slotWait;
  std::optional<std::uint32_t> slot;
  // With a slotWait of 120 ms the tries end at about 50, 100 and 150 ms, and the third gives up:
  // the wait can run over by less than one step. A slotWait under 50 ms is waited in one go.
  while (!(slot = pool->acquire(std::min(Milliseconds(50), impl.options.slotWait)))) {
    if (impl.gone()) throw impl.ended();
    if (Clock::now() >= deadline) {
      throw EncoderError("no slot of the frame pool came free within " + milliseconds(impl.options.slotWait) +
                         ": the encoder holds every one");
    }
  }
  // The pixels must be in the slot before the announcement is sent, since the encoder may read
  // them as soon as it hears of them.
  std::memcpy(pool->slot(*slot).data(), rgba.data(), rgba.size());
  const auto announcement = pool->announce(*slot, width, height, id);
  impl.send([&] { return impl.writer->writeBytes(announcement); });
}

// Sends the bytes as they are, unchecked; the caller answers for their being whole records, or
// what follows would be misread.
void Encoder::writeRecord(std::span<const std::uint8_t> bytes) {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.writeMutex);
  impl.checkOpen();
  impl.send([&] { return impl.writer->writeBytes(bytes); });
}

namespace {

// Gives the caller's id if it has the form of a UUID, or makes a new one. The id is what ties the
// encoder's answers to this take.
std::string checkedTakeId(const TakeOptions& options) {
  const std::string id = options.id ? *options.id : randomUuid();
  if (!isUuid(id)) throw std::invalid_argument("a take's id is a UUID (8-4-4-4-12 hex digits), not '" + id + "'");
  return id;
}

std::string startCommandText(const std::string& id, const std::string& path, const TakeOptions& options,
                             std::optional<double> startedAt) {
  Json command = {{"type", "record_start"}, {"id", id}, {"path", path}};
  if (options.profile) {
    command["resolution"] = options.profile->resolution;
    command["target_fps"] = options.profile->targetFps;
  }
  // The field is left out when there is no time, not sent as null.
  if (startedAt) command["started_at"] = *startedAt;
  return commandText(command);
}

}  // namespace

RecordingStatus Encoder::startTake(const std::string& path, const TakeOptions& options) {
  // Fixed before the id is checked and the command sent, so the time those take comes off the wait
  // for the answer.
  const auto deadline = Clock::now() + options.timeout;
  const std::string id = checkedTakeId(options);
  const std::vector<std::string> commands{startCommandText(id, path, options, options.startedAt)};
  return impl_->startWith(id, commands, deadline, options.timeout);
}

RecordingStatus Encoder::splitTake(std::string_view stoppingId, const std::string& path, const TakeOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  if (!isUuid(stoppingId)) {
    throw std::invalid_argument("a take's id is a UUID (8-4-4-4-12 hex digits), not '" + std::string(stoppingId) + "'");
  }
  const std::string id = checkedTakeId(options);
  // The stop and the start carry the same instant, so that one take ends where the next begins.
  // When the caller gives none, it lies kSplitLead ahead of now, which leaves the commands time to
  // arrive.
  const double at = options.startedAt ? *options.startedAt : monotonicSeconds() + kSplitLead;
  const std::vector<std::string> commands{
      commandText(Json{{"type", "record_stop"}, {"id", std::string(stoppingId)}, {"stopped_at", at}}),
      startCommandText(id, path, options, at)};
  // Waits for the new take's answer alone; the final status of the stopped one is had through
  // waitForFinal.
  return impl_->startWith(id, commands, deadline, options.timeout);
}

RecordingStatus Encoder::stopTake(std::string_view id, std::optional<double> stoppedAt, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!isUuid(id)) throw std::invalid_argument("a take's id is a UUID (8-4-4-4-12 hex digits), not '" + std::string(id) + "'");
  Json command = {{"type", "record_stop"}, {"id", std::string(id)}};
  if (stoppedAt) command["stopped_at"] = *stoppedAt;
  impl_->sendCommand(commandText(command));
  // Sending may have used up the time. The rest is held at 0, and a wait of 0 still looks through
  // the events already kept.
  const auto left = std::max(Milliseconds(0), std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()));
  return waitForFinal(id, left);
}

RecordingStatus Encoder::waitForStatus(std::string_view id, const std::function<bool(const RecordingStatus&)>& wanted,
                                       Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Impl& impl = *impl_;
  std::uint64_t from = 0;
  {
    std::lock_guard lock(impl.mutex);
    auto start = impl.takeStarts.find(std::string(id));
    // A take this object did not start has no entry, and the search begins at the oldest event
    // kept.
    from = start == impl.takeStarts.end() ? impl.firstIndex : start->second;
    // The take's first lines are no longer kept: its final status may be.
    if (from < impl.firstIndex) {
      for (const auto& kept : impl.finals) {
        // wanted is called with the mutex held, here and in waitFor, so it must not call back into
        // this Encoder's waiting or event methods.
        if (kept.id == id && wanted(kept)) return kept;
      }
    }
  }
  auto found = impl.waitFor(
      from,
      [&](const Event& event) {
        const auto* status = std::get_if<RecordingStatus>(&event);
        return status && status->id == id && !status->repeated && wanted(*status);
      },
      deadline);
  if (found) return std::get<RecordingStatus>(*std::move(found));
  if (impl.gone()) throw impl.ended();
  throw EncoderError("no such status of take " + std::string(id) + " within " + milliseconds(timeout));
}

RecordingStatus Encoder::waitForFinal(std::string_view id, Milliseconds timeout) {
  return waitForStatus(id, [](const RecordingStatus& status) { return status.isFinal(); }, timeout);
}

std::optional<Event> Encoder::nextEvent(Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mutex);
  for (;;) {
    // Skips what was dropped since the last call; publish has counted those events as lost
    // already.
    impl.cursor = std::max(impl.cursor, impl.firstIndex);
    if (impl.cursor < impl.firstIndex + impl.events.size()) {
      // The cursor moves on under the lock, so each event is handed out once, even to several
      // threads.
      return impl.events[static_cast<std::size_t>(impl.cursor++ - impl.firstIndex)];
    }
    // Events still kept are handed out before the end is told. Nothing returned may mean a timeout
    // or the end; outputEnded tells which.
    if (impl.outputDone || Clock::now() >= deadline) return std::nullopt;
    impl.changed.wait_until(lock, deadline);
  }
}

std::optional<Stats> Encoder::lastStats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->latestStats;
}

bool Encoder::outputEnded() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->outputDone;
}

std::uint64_t Encoder::eventsLost() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lost;
}

void Encoder::closeInput() { impl_->closeInput(); }

// Asks in steps: end of input, then SIGTERM after timeout, then SIGKILL after 3 seconds more. A
// second call finds the input closed and the child collected, and returns the same status.
int Encoder::close(Milliseconds timeout) {
  Impl& impl = *impl_;
  impl.closeInput();
  if (!impl.reapUntil(Clock::now() + timeout)) {
    impl.signal(SIGTERM);
    // A take is finished within 2 seconds of the signal.
    if (!impl.reapUntil(Clock::now() + Milliseconds(3000))) impl.signal(SIGKILL);
  }
  impl.reapBlocking();
  // Only after the exit, when the outputs normally reach their end and the last events can still
  // be read.
  impl.finish();
  // Negative for a death by signal, such as -9 after SIGKILL; -1 also stands for a status that
  // could not be collected.
  return impl.exitStatus().value_or(-1);
}

// Skips the grace that close gives, so a take still running is not finished by the encoder. Events
// it had already written are still read and stay available to nextEvent.
int Encoder::kill() {
  Impl& impl = *impl_;
  impl.closeInput();
  impl.signal(SIGKILL);
  impl.reapBlocking();
  impl.finish();
  return impl.exitStatus().value_or(-1);
}

std::optional<int> Encoder::exitStatus() { return impl_->exitStatus(); }

}  // namespace zorvane::client
