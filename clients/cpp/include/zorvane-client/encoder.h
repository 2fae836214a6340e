// The encoder as one object: it starts zorvane-encoder as a child (with a
// shared frame pool by default) and waits for "ready", writes frames and
// recording commands, and reads the event lines into typed events
// (events.h) on a thread of its own all the time, since the encoder drops
// the lines its parent does not read.
//
//   auto encoder = zorvane::client::Encoder::start({});   // zorvane-encoder from PATH
//   encoder.writeFrame(width, height, id, rgba);          // bottom row first
//   auto take = encoder.startTake("/videos/take.mp4");    // its "starting" status
//   ...
//   auto next = encoder.splitTake(take.id, "/videos/take-2.mp4");  // no frame lost between
//   ...
//   auto saved = encoder.stopTake(take.id);               // its "saved" or "failed" status
//   encoder.close();                                      // the exit status
//
// Errors are exceptions, each with the encoder's own reason where it gave
// one: EncoderError and the kinds below derive from std::runtime_error, and a
// call the encoder would end on (a frame size it does not take, a take id
// that is no UUID, a command over 4096 bytes) is refused here with
// std::invalid_argument before anything is sent. A timeout of a call is one
// deadline for the whole call, however many lines come meanwhile.
//
// The byte layer (child_process.h, frame_writer.h, records.h) stays for
// parents that want to write their own records; writeRecord() hands such
// bytes to this object's input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "zorvane-client/events.h"
#include "zorvane-client/frame_pool.h"

namespace zorvane::client {

using Milliseconds = std::chrono::milliseconds;

struct EncoderOptions {
  std::string path = "zorvane-encoder";  // looked up in PATH when it has no '/'
  std::vector<std::string> arguments;    // the encoder's own, e.g. {"--port", "0"}
  // ZORV_VIDEO_TOKEN: absent, a fresh random one (token() gives it).
  std::optional<std::string> token;
  // "NAME=value" entries for the child; absent: ours. Either way its
  // ZORV_VIDEO_TOKEN is replaced by the token.
  std::optional<std::vector<std::string>> environment;
  // Frames through a shared frame pool of `poolSlots` slots; false: through
  // the pipe. Where no pool can be made the pipe is taken, and that is said
  // once on `notices` (null: not said; poolFailure() keeps it).
  bool sharedMemory = true;
  std::size_t poolSlots = FramePool::kDefaultSlots;
  std::FILE* notices = stderr;
  // How long writeFrame waits for a slot while the encoder holds them all.
  Milliseconds slotWait = Milliseconds(10000);
  Milliseconds readyTimeout = Milliseconds(10000);
  // The encoder's standard error is read here and passed on, line by line,
  // to this stream (null: kept only). Its last line, which names what it
  // refused, is part of the errors thrown.
  std::FILE* errorOutput = stderr;
  // What the destructor gives the encoder to exit after closing its input.
  Milliseconds closeTimeout = Milliseconds(15000);
};

// What record_start may carry besides the path. `resolution` and
// `target_fps` go together, hence one optional profile.
struct TakeProfile {
  std::string resolution = "1080x720";  // "640x360", "1080x720" or "1920x1080"
  int targetFps = 60;                   // 15, 30, 45 or 60
};

struct TakeOptions {
  std::optional<TakeProfile> profile;  // absent: the encoder's default, 1080x720 at 60
  std::optional<double> startedAt;     // monotonicSeconds(); absent: the take's first frame
  std::optional<std::string> id;       // a UUID; absent: a new random one (version 4)
  Milliseconds timeout = Milliseconds(10000);  // for the "starting" status
};

// The encoder did not start, or a call did not get what it waited for.
class EncoderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the encoder was to be started with, it would refuse: said before it
// starts where that shows from here (the token is never repeated), else in
// the encoder's own line on its standard error (encoderLine, without its
// "zorvane-encoder: ").
class InvalidConfiguration : public EncoderError {
 public:
  InvalidConfiguration(const std::string& message, std::string encoderLine);
  const std::string& encoderLine() const { return encoderLine_; }

 private:
  std::string encoderLine_;
};

// The encoder no longer reads its input: it ended, or its input was closed
// here. `event` is the "error" event it ended with, when it wrote one.
class EncoderEnded : public EncoderError {
 public:
  EncoderEnded(const std::string& message, std::optional<ErrorEvent> event, std::optional<int> exitStatus);
  const std::optional<ErrorEvent>& event() const { return event_; }
  // As Encoder::close gives it; absent while it has not exited.
  std::optional<int> exitStatus() const { return exitStatus_; }

 private:
  std::optional<ErrorEvent> event_;
  std::optional<int> exitStatus_;
};

// The encoder refused a record_start: `status` is the refusal (state
// "failed", the reason in `error`), that take's only status.
class TakeRefused : public EncoderError {
 public:
  explicit TakeRefused(RecordingStatus status);
  const RecordingStatus& status() const { return status_; }

 private:
  RecordingStatus status_;
};

// How far ahead of now splitTake puts its instant when it is given none:
// enough for a frame written just before to be captured before it, well
// inside the 0.05 s ahead the encoder accepts.
inline constexpr double kSplitLead = 0.02;

// A new random UUID (version 4), lower case: a take's id.
std::string randomUuid();
// `8-4-4-4-12` hex digits, either case: what the encoder takes as an id.
bool isUuid(std::string_view text);

class Encoder {
 public:
  // Starts the encoder and waits for its "ready" (options.readyTimeout).
  // Throws InvalidConfiguration when it refuses its configuration, and
  // EncoderError when it cannot be started, ends before "ready" (with its
  // "error" message and its line on standard error) or says nothing in time.
  static Encoder start(const EncoderOptions& options);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  // close(closeTimeout) unless that happened, errors swallowed.
  ~Encoder();

  const Ready& ready() const;
  std::uint16_t port() const;
  const std::string& token() const;  // for the stream client's hello
  pid_t pid() const;
  // The frames' road: the pool (null: the pipe), and why there is none when
  // one was asked for.
  FramePool* pool() const;
  const std::string& poolFailure() const;

  // One frame of width x height RGBA pixels, bottom row first: copied into a
  // free slot of the pool and announced, or written through the pipe.
  // std::invalid_argument, with nothing sent, for a size the encoder does
  // not take or `rgba` not width x height x 4 bytes; EncoderEnded when the
  // encoder ended; EncoderError when no slot came free within slotWait.
  // Ids rise from frame to frame (the encoder judges that).
  void writeFrame(std::uint16_t width, std::uint16_t height, std::uint64_t id, std::span<const std::uint8_t> rgba);
  // Bytes of whole records of the caller's own (records.h) into the input.
  void writeRecord(std::span<const std::uint8_t> bytes);

  // Sends record_start (its JSON built here) and returns the take's
  // "starting" status, whose `id` names the take. `path` goes as given, the
  // encoder judges it (absolute, ending in .mp4, not there yet). Throws
  // TakeRefused with the encoder's refusal; std::invalid_argument for a
  // path that is not UTF-8 (JSON cannot carry it) or an id that is no UUID.
  RecordingStatus startTake(const std::string& path, const TakeOptions& options = {});
  // Ends the take `stoppingId` and starts the next one at one instant T,
  // and returns the new take's "starting" status as startTake does (the
  // same refusals, as TakeRefused). T is options.startedAt, or absent
  // monotonicSeconds() + kSplitLead, a little ahead of now so that every
  // frame written before the call is captured before it. record_stop with
  // stopped_at = T and record_start with started_at = T go in one write, so
  // no frame comes between them: the frames captured before T stay in the
  // old take, those from T on go to the new one, whose movie begins at T.
  // The profile is not carried over: give the old take's again. The old
  // take finishes meanwhile (waitForFinal(stoppingId) gives its end), and is
  // stopped also when the start is refused.
  RecordingStatus splitTake(std::string_view stoppingId, const std::string& path, const TakeOptions& options = {});
  // Sends record_stop and returns the take's final status, "saved" or
  // "failed" (also a failure that came before the stop).
  RecordingStatus stopTake(std::string_view id, std::optional<double> stoppedAt = std::nullopt,
                           Milliseconds timeout = Milliseconds(15000));
  // The first status of the take, from its start on and not a repeat, that
  // `wanted` accepts (a final one for waitForFinal). EncoderError when none
  // came within the timeout; EncoderEnded when the output ended first.
  RecordingStatus waitForStatus(std::string_view id, const std::function<bool(const RecordingStatus&)>& wanted,
                                Milliseconds timeout);
  RecordingStatus waitForFinal(std::string_view id, Milliseconds timeout = Milliseconds(15000));

  // The next event, in order, every line from the first on (repeats too,
  // marked). Absent when none came within the timeout, or when the output
  // has ended and every event was taken (outputEnded()). Lines are kept for
  // this call up to a bound (the oldest go first; eventsLost() counts them).
  std::optional<Event> nextEvent(Milliseconds timeout);
  std::optional<Stats> lastStats() const;
  bool outputEnded() const;
  std::uint64_t eventsLost() const;

  // The end of the input: the encoder finishes a running take and exits.
  // Anything written afterwards throws EncoderEnded.
  void closeInput();
  // closeInput, then the exit status: 0 to 255, or minus the signal that
  // ended it. An encoder that has not exited within `timeout` is asked to
  // stop (SIGTERM, which finishes a take within 2 seconds), then killed.
  int close(Milliseconds timeout = Milliseconds(15000));
  // SIGKILL now, and the status.
  int kill();
  // The exit status once the encoder has exited, without waiting.
  std::optional<int> exitStatus();

  struct Impl;

 private:
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane::client
