// zorvane-feed: a reference parent for the encoder. It starts the encoder as
// its child (or writes the record stream to its own stdout), feeds it frames
// of the test pattern or of a video file, paced in real time, sends recording
// commands at chosen moments, and prints the encoder's events.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "zorvane-client/child_process.h"
#include "zorvane-client/frame_pool.h"
#include "zorvane-client/frame_writer.h"
#include "zorvane-client/monotonic.h"
#include "zorvane-client/records.h"
#include "zorvane-feed/event_relay.h"
#include "zorvane-feed/feed_options.h"
#include "zorvane-feed/frame_source.h"

namespace zorvane::client {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

// The measured sweet spot for multi-megabyte frames: fewer wake-ups than the
// default 64 KiB, without the cache misses of much larger pipes.
constexpr int kInputPipeBytes = 1 << 20;
// An encoder that holds every slot this long has stopped taking frames.
constexpr std::chrono::seconds kSlotWait(10);
// The encoder says "ready" as soon as its port listens.
constexpr std::chrono::seconds kReadyWait(10);

std::string defaultEncoderPath() {
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "zorvane-encoder";
  std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + "zorvane-encoder";
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::string randomTakeId() {
  std::random_device random;
  std::uint8_t bytes[16];
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

void sleepUntil(double seconds) {
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(seconds);
  deadline.tv_nsec = static_cast<long>((seconds - static_cast<double>(deadline.tv_sec)) * 1e9);
  // Interrupted by SIGINT/SIGTERM: return early, the loop sees the flag.
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

// How far ahead of now a split's instant is: a frame written just before
// the commands is captured before it and stays in the take that ends, and
// the encoder accepts up to 0.05 s ahead.
constexpr double kSplitLead = 0.02;

// The path of part `part` (1 for the first) of a recording into `path`:
// the path itself, then "-2", "-3", ... before its ".mp4".
std::string partPath(const std::string& path, int part) {
  if (part == 1) return path;
  const std::string mark = "-" + std::to_string(part);
  constexpr std::string_view kSuffix = ".mp4";
  if (path.ends_with(kSuffix)) return path.substr(0, path.size() - kSuffix.size()) + mark + std::string(kSuffix);
  return path + mark;
}

// The recording commands of one take.
class Take {
 public:
  Take(const FeedOptions& options, int part)
      : options_(options), id_(randomTakeId()), path_(partPath(absolutePath(options.recordPath), part)) {}

  std::string startCommand(std::optional<double> startedAt) const {
    nlohmann::json command = {{"type", "record_start"}, {"id", id_}, {"path", path_}};
    if (!options_.resolution.empty()) command["resolution"] = options_.resolution;
    if (options_.recordFps) command["target_fps"] = *options_.recordFps;
    if (startedAt) command["started_at"] = *startedAt;
    return command.dump();
  }
  std::string stopCommand(std::optional<double> stoppedAt) const {
    nlohmann::json command = {{"type", "record_stop"}, {"id", id_}};
    if (stoppedAt) command["stopped_at"] = *stoppedAt;
    return command.dump();
  }
  const std::string& id() const { return id_; }

 private:
  const FeedOptions& options_;
  std::string id_;
  std::string path_;
};

struct Feeder {
  std::optional<FrameWriter> writer;  // into the sink
  std::unique_ptr<FramePool> pool;    // the frames go here, unless they take the pipe
  std::FILE* writeLog = nullptr;

  bool send(const std::vector<std::uint8_t>& bytes) { return writer->writeBytes(bytes); }
  bool sendCommand(const std::string& json) { return sendCommands({json}); }
  // Their records in one write, so that no frame comes between them.
  bool sendCommands(const std::vector<std::string>& commands) {
    std::vector<std::uint8_t> records;
    for (const std::string& json : commands) {
      std::fprintf(stderr, "zorvane-feed: %s\n", json.c_str());
      const std::vector<std::uint8_t> record = commandRecord(json);
      records.insert(records.end(), record.begin(), record.end());
    }
    return send(records);
  }
};

enum class FeedEnd { kDone, kWriteFailed, kInputFailed };

// Feeds until the source ends, the limit is reached, a write fails or a
// signal asks us to stop.
FeedEnd feed(const FeedOptions& options, FrameSource& source, Feeder& feeder) {
  std::optional<std::int64_t> limit = options.frames;
  if (!limit && (options.seconds || options.input.empty())) {
    limit = static_cast<std::int64_t>(options.seconds.value_or(10.0) * options.fps + 0.5);
  }
  std::optional<Take> take;
  int part = 1;
  if (!options.recordPath.empty()) take.emplace(options, part);
  bool takeStarted = false;
  bool takeStopped = false;
  bool inputFailed = false;

  std::size_t frameBytes = static_cast<std::size_t>(options.width) * options.height * 4;
  // Through the pipe: the pixels from a page boundary on, as the pipe will
  // hold them after their header, so the copy between the two runs aligned.
  // With the pool the frames are rendered into its slots and this stays empty.
  constexpr std::size_t kPage = 4096;
  std::vector<std::uint8_t> storage(feeder.pool ? 0 : frameBytes + kPage);
  std::span<std::uint8_t> pixels;
  if (!storage.empty()) {
    void* aligned = storage.data();
    std::size_t space = storage.size();
    pixels = {static_cast<std::uint8_t*>(std::align(kPage, frameBytes, aligned, space)), frameBytes};
  }
  double origin = monotonicSeconds();
  std::int64_t index = 0;
  for (; !limit || index < *limit; ++index) {
    double planned = origin + static_cast<double>(index) / options.fps;
    if (!options.asFastAsPossible) sleepUntil(planned);
    if (stopRequested) break;
    // On the frame clock: a command goes just before the first frame at or
    // after its moment, and its time stamp is that moment, never in the future.
    double frameTime = static_cast<double>(index) / options.fps;
    double now = monotonicSeconds();
    auto stamp = [&](double offset) -> std::optional<double> {
      if (!options.timebase) return std::nullopt;
      return options.asFastAsPossible ? now : origin + offset;
    };
    if (take && !takeStarted && frameTime >= options.recordAt) {
      if (!feeder.sendCommand(take->startCommand(stamp(options.recordAt)))) return FeedEnd::kWriteFailed;
      takeStarted = true;
    }
    const bool stopDue = options.recordFor && frameTime >= options.recordAt + *options.recordFor;
    if (take && takeStarted && !takeStopped && !stopDue && options.splitEvery &&
        frameTime >= options.recordAt + part * *options.splitEvery) {
      // The next part starts where this one stops, a little ahead, so
      // that the frames written so far are all this one's.
      Take next(options, part + 1);
      const double at = monotonicSeconds() + kSplitLead;
      if (!feeder.sendCommands({take->stopCommand(at), next.startCommand(at)})) return FeedEnd::kWriteFailed;
      take.emplace(std::move(next));
      ++part;
    }
    if (take && takeStarted && !takeStopped && stopDue) {
      if (!feeder.sendCommand(take->stopCommand(stamp(options.recordAt + *options.recordFor))))
        return FeedEnd::kWriteFailed;
      takeStopped = true;
    }

    auto id = static_cast<std::uint64_t>(index + 1);
    // With the pool the source fills a free slot directly: the frame is
    // copied once, and the encoder reads it there.
    std::optional<std::uint32_t> slot;
    if (feeder.pool) {
      slot = feeder.pool->acquire(kSlotWait);
      if (!slot) {
        std::fprintf(stderr, "zorvane-feed: the encoder released no frame slot in %lld s\n",
                     static_cast<long long>(kSlotWait.count()));
        return FeedEnd::kWriteFailed;
      }
    }
    const std::span<std::uint8_t> target = slot ? feeder.pool->slot(*slot).first(frameBytes) : pixels;
    if (!source.next(id, target)) {
      if (std::string failure = source.failure(); !failure.empty()) {
        std::fprintf(stderr, "zorvane-feed: %s\n", failure.c_str());
        inputFailed = true;
      }
      break;
    }
    std::vector<std::uint8_t> header = recordHeader(static_cast<std::uint32_t>(frameBytes),
                                                    static_cast<std::uint16_t>(options.width),
                                                    static_cast<std::uint16_t>(options.height), id);
    double writeStart = monotonicSeconds();
    if (slot) {
      auto announcement = feeder.pool->announce(*slot, static_cast<std::uint16_t>(options.width),
                                                static_cast<std::uint16_t>(options.height), id);
      if (!feeder.writer->writeBytes(announcement)) return FeedEnd::kWriteFailed;
    } else if (!feeder.writer->write(header, pixels)) {
      return FeedEnd::kWriteFailed;
    }
    if (feeder.writeLog) {
      std::fprintf(feeder.writeLog, "%llu %.6f %.6f\n", static_cast<unsigned long long>(id), writeStart,
                   monotonicSeconds());
    }
  }
  if (take && takeStarted && !takeStopped && options.recordFor) {
    // The source ran out before the take's planned end.
    std::optional<double> stoppedAt;
    if (options.timebase) stoppedAt = monotonicSeconds();
    if (!feeder.sendCommand(take->stopCommand(stoppedAt))) return FeedEnd::kWriteFailed;
  }
  if (take && !takeStarted) std::fprintf(stderr, "zorvane-feed: the input ended before --record-at\n");
  std::fprintf(stderr, "zorvane-feed: wrote %lld frames in %.2f s\n", static_cast<long long>(index),
               monotonicSeconds() - origin);
  return inputFailed ? FeedEnd::kInputFailed : FeedEnd::kDone;
}

int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

// Waits for the encoder; after `seconds` asks it to stop, then kills it.
int waitForEncoder(pid_t pid, double seconds) {
  double deadline = monotonicSeconds() + seconds;
  int signalsSent = 0;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exitStatus(status);
    if (done < 0 && errno != EINTR) return 1;
    if (monotonicSeconds() > deadline) {
      std::fprintf(stderr, "zorvane-feed: the encoder did not exit, sending %s\n",
                   signalsSent == 0 ? "SIGTERM" : "SIGKILL");
      ::kill(pid, signalsSent == 0 ? SIGTERM : SIGKILL);
      ++signalsSent;
      deadline = monotonicSeconds() + 5;
    }
    ::usleep(10000);
  }
}

int run(const FeedOptions& options) {
  std::string error;
  std::unique_ptr<FrameSource> source = options.input.empty()
                                            ? patternSource(options.width, options.height)
                                            : ffmpegSource(options.input, options.width, options.height, error);
  if (!source) {
    std::fprintf(stderr, "zorvane-feed: %s\n", error.c_str());
    return 1;
  }
  Feeder feeder;
  if (!options.writeLog.empty()) {
    feeder.writeLog = std::fopen(options.writeLog.c_str(), "w");
    if (!feeder.writeLog) {
      std::fprintf(stderr, "zorvane-feed: cannot open %s: %s\n", options.writeLog.c_str(), std::strerror(errno));
      return 1;
    }
  }
  auto closeLog = [&] {
    if (feeder.writeLog) std::fclose(feeder.writeLog);
  };

  if (options.toStdout) {
    feeder.writer.emplace(STDOUT_FILENO);
    FeedEnd end = feed(options, *source, feeder);
    closeLog();
    if (end == FeedEnd::kWriteFailed && errno != EPIPE) {
      std::fprintf(stderr, "zorvane-feed: write: %s\n", std::strerror(errno));
      return 1;
    }
    return end == FeedEnd::kInputFailed ? 1 : 0;
  }

  EncoderSpawnRequest request;
  request.process.path = options.encoderPath.empty() ? defaultEncoderPath() : options.encoderPath;
  request.process.arguments = options.encoderArguments;  // the pool's come after them
  request.sharedMemory = !options.pipe;
  request.notices = nullptr;  // said below, in our own words
  auto spawned = spawnEncoder(request, error);  // our environment, token included
  if (!spawned) {
    std::fprintf(stderr, "zorvane-feed: %s\n", error.c_str());
    closeLog();
    return 1;
  }
  if (!spawned->poolFailure.empty()) {
    std::fprintf(stderr, "zorvane-feed: no shared frame pool (%s): the frames go through the pipe\n",
                 spawned->poolFailure.c_str());
  }
  feeder.pool = std::move(spawned->pool);
  const SpawnedChild* child = &spawned->child;
  ::fcntl(child->input, F_SETPIPE_SZ, kInputPipeBytes);  // a hint; the default works too
  EventRelay relay(child->output, options.pretty);
  feeder.writer.emplace(child->input);

  // The encoder reads nothing before "ready"; starting the clock earlier
  // would only put the first frames behind schedule.
  // Anything that went wrong on our side, or a failed take, makes our
  // status 1 even where the encoder itself ended well.
  bool failed = false;
  if (auto port = relay.waitReady(kReadyWait)) {
    std::fprintf(stderr, "zorvane-feed: encoder %d ready on port %u, frames through %s\n",
                 static_cast<int>(child->pid), static_cast<unsigned>(*port),
                 feeder.pool ? "the shared frame pool" : "the pipe");
    FeedEnd end = feed(options, *source, feeder);
    if (end == FeedEnd::kWriteFailed) {
      std::fprintf(stderr, "zorvane-feed: the encoder stopped reading: %s\n", std::strerror(errno));
    }
    failed = end != FeedEnd::kDone;
  } else {
    failed = true;
    if (!relay.ended()) {
      // Neither ready nor gone: an encoder that says nothing in this time
      // will not start to, and there is no take of ours to finish.
      std::fprintf(stderr, "zorvane-feed: the encoder did not become ready in %lld s, killing it\n",
                   static_cast<long long>(kReadyWait.count()));
      ::kill(child->pid, SIGKILL);
    } else {
      // Its standard error is ours: a refused configuration is named there.
      std::fprintf(stderr, "zorvane-feed: the encoder ended before it became ready\n");
    }
  }
  closeLog();
  ::close(child->input);  // the end of input: the encoder finishes a take and exits
  // A take may need its finishing time; the encoder itself gives up after 2 s.
  int status = waitForEncoder(child->pid, 15);
  relay.join();
  std::fprintf(stderr, "zorvane-feed: encoder exit status %d\n", status);
  if (relay.takeFailed()) {
    std::string why = relay.takeFailure();
    std::fprintf(stderr, "zorvane-feed: the take failed%s%s\n", why.empty() ? "" : ": ", why.c_str());
    failed = true;
  }
  return status != 0 ? status : failed ? 1 : 0;
}

}  // namespace
}  // namespace zorvane::client

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto commandLine = zorvane::client::parseFeedCommandLine(arguments);
  if (!commandLine.options) {
    std::fputs(commandLine.output.c_str(), stdout);
    // One line per bad argument, and no more: the last one points to --help.
    for (std::size_t i = 0; i < commandLine.errors.size(); ++i) {
      std::fprintf(stderr, "zorvane-feed: %s%s\n", commandLine.errors[i].c_str(),
                   i + 1 == commandLine.errors.size() ? " (see --help)" : "");
    }
    return commandLine.exitStatus;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a write error
  struct sigaction stop {};
  stop.sa_handler = zorvane::client::requestStop;  // no SA_RESTART: sleeps end early
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  return zorvane::client::run(*commandLine.options);
}
