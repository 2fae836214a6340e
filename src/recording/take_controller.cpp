#include "recording/take_controller.h"

#include <algorithm>
#include <limits>

#include "platform/post_task.h"
#include "recording/cadence.h"
#include "recording/movie_recorder.h"
#include "recording/recording_command.h"

namespace zorvane {
namespace {

// How long past a stop still to come a take waits for frames captured
// before it, when no later frame comes to say they are all in.
constexpr double kLastFramesGrace = 0.5;

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

TakeController::TakeController(EventLoop& loop, const Clock& clock, FrameConverter& converter, TakeEvents& events,
                               SessionMaker makeSession)
    : loop_(loop), clock_(clock), converter_(converter), events_(events), makeSession_(std::move(makeSession)) {}

TakeController::~TakeController() = default;

TakeController::Take* TakeController::find(std::uint64_t serial) {
  for (auto& take : takes_) {
    if (take->serial == serial) return take.get();
  }
  return nullptr;
}

bool TakeController::mayStart() const {
  if (closed_) return false;
  if (takes_.empty()) return true;
  // The next take starts once the last one has stopped; a third waits for
  // the oldest to end.
  const TakeState last = takes_.back()->state;
  return takes_.size() == 1 && (last == TakeState::kStopping || last == TakeState::kFinishing);
}

void TakeController::move(Take& take, TakeEvent event) {
  const auto next = nextTakeState(take.state, event);
  // Every caller checks the state first; anything else is a fault here.
  assert(next);
  if (next) take.state = *next;
}

bool TakeController::takesFrameAt(const Take& take, double capturedAt) const {
  if (!take.movie || take.failing || !take.movie->isAccepting()) return false;
  if (take.state == TakeState::kRecording) return true;
  return take.state == TakeState::kStopping && take.open && take.stopAt && capturedAt < *take.stopAt;
}

bool TakeController::acceptsFrames() const {
  // A take that takes the earliest frame there could be takes frames at all.
  return std::any_of(takes_.begin(), takes_.end(), [this](const std::unique_ptr<Take>& take) {
    return takesFrameAt(*take, std::numeric_limits<double>::lowest());
  });
}

void TakeController::command(const std::vector<std::uint8_t>& data) {
  assert(loop_.isCurrent());
  auto command = decodeRecordingCommand(data);
  if (!command) return events_.onCommandFailure("invalid recording command");
  const std::string type = *stringMember(*command, "type");
  if (type == "record_start") {
    recordStart(*command);
  } else if (type == "record_stop") {
    recordStop(*command);
  } else {
    events_.onCommandFailure("unknown recording command");
  }
}

void TakeController::recordStart(const nlohmann::json& command) {
  const std::string id = *stringMember(command, "id");
  if (!takes_.empty()) {
    Take& newest = *takes_.back();
    if (sameTakeId(newest.movie->id(), id)) {
      if (const nlohmann::json* current = newest.gate.lastOf(newest.serial)) {
        // A repeat of the newest take's start, such as a parent's retry
        // after a lost "starting" line: it changes nothing, and a final
        // status for it would contradict the take's own. Its current
        // status is the answer.
        events_.onTakeStatus(*current);
        return;
      }
    }
  }
  const StartCheck check = checkRecordStart(command, clock_.now(), mayStart());
  if (!check.request) return events_.onTakeStatus(rejectionStatus(id, command, check.refusal));
  const auto& [destination, profile, startedAt] = *check.request;
  const std::uint64_t serial = ++lastSerial_;
  // Statuses come from the take's queue; the callback only hops them onto
  // the loop, where the take's gate decides.
  auto report = bindPostTask(loop_, weak_from_this(), [serial](TakeController& self, nlohmann::json status) {
    self.statusGate(serial, std::move(status));
  });
  // Nothing touches the disk yet: the take opens its file with its first
  // encoded frame. Its queue and its encoder need threads, which the
  // process may not get.
  auto take = std::make_unique<Take>();
  take->serial = serial;
  try {
    take->movie =
        std::make_shared<MovieRecorder>(id, destination, startedAt, profile, std::move(report), serial, clock_);
    // The feeder is this controller's alone and calls it only from its own
    // methods, so the callbacks never outlive it.
    take->feeder = std::make_shared<TakeFeeder>(
        loop_, clock_, converter_, makeSession_,
        TakeFeeder::Events{[this](const std::string& message, const std::shared_ptr<MovieRecorder>& movie,
                                  bool sessionSound) { return fail(message, movie, sessionSound); },
                           [this, serial] { finishIfReady(serial); }},
        feeding_);
  } catch (const std::exception& error) {
    events_.onTakeStatus(rejectionStatus(
        id, command, EncoderFailure::status("recording queue creation", exceptionStatus(error)).description()));
    return;
  }
  nlohmann::json starting = startingStatus(id, destination, profile);
  take->gate.start(serial, starting);
  ended_.reset();
  events_.onTakeStatus(starting);
  Take& started = *take;
  takes_.push_back(std::move(take));
  started.feeder->start(started.movie, profile);
}

void TakeController::recordStop(const nlohmann::json& command) {
  const std::string id = *stringMember(command, "id");
  // The newest take of that id that has not begun to finish: a stop for a
  // take already stopped moves its end to the latest request.
  Take* take = nullptr;
  for (auto& candidate : takes_) {
    if (sameTakeId(candidate->movie->id(), id) &&
        (candidate->state == TakeState::kRecording || candidate->state == TakeState::kStopping)) {
      take = candidate.get();
    }
  }
  // A take that failed is over but for its final status.
  if (!take || take->failing) return;
  const double now = clock_.now();
  double stop = now;
  const auto value = command.find("stopped_at");
  if (value != command.end()) {
    auto stoppedAt = recordingTimestamp(*value, now);
    if (!stoppedAt || (take->movie->startedAt() && *stoppedAt < *take->movie->startedAt())) {
      failTake(*take, "recording stop time is invalid", /*drainFirst=*/true);
      return;
    }
    stop = *stoppedAt;
  }
  take->stopAt = stop;
  take->exactEnd = value != command.end();
  move(*take, TakeEvent::kStop);
  // An end still to come keeps the take's frames coming until then: those
  // captured before it are its own, wherever the commands fall among them.
  // The first frame captured at or after it closes the take; where none
  // comes, a while after the end does, by when any frame captured before it
  // has long reached the loop.
  take->open = stop > now;
  if (take->open) {
    const std::uint64_t serial = take->serial;
    loop_.postAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(stop - now + kLastFramesGrace)),
                    bindPostTask(loop_, weak_from_this(), [serial](TakeController& self) { self.close(serial); }));
  }
  finishIfReady(take->serial);
}

void TakeController::close(std::uint64_t serial) {
  Take* take = find(serial);
  if (!take || !take->open) return;
  take->open = false;
  finishIfReady(serial);
}

bool TakeController::finishForShutdown(double at) {
  closed_ = true;
  if (takes_.empty()) return false;
  std::vector<std::uint64_t> stopping;
  for (auto& take : takes_) {
    if (take->state != TakeState::kRecording && take->state != TakeState::kStopping) continue;
    // The take ends at the moment of the request, or at its own stop if that
    // came first, and is finished first.
    if (!take->stopAt || at < *take->stopAt) {
      take->stopAt = at;
      take->exactEnd = false;
    }
    take->open = false;
    move(*take, TakeEvent::kStop);
    stopping.push_back(take->serial);
  }
  for (std::uint64_t serial : stopping) finishIfReady(serial);
  return true;
}

bool TakeController::wants(const RawFrame& frame) {
  assert(loop_.isCurrent());
  routed_ = 0;
  // The oldest take that still takes frames of this time: a take stopped at
  // a time still to come, for frames captured before it; then the
  // recording one.
  Take* take = nullptr;
  for (auto& candidate : takes_) {
    if (candidate->state == TakeState::kStopping && candidate->open && candidate->stopAt &&
        frame.capturedAt >= *candidate->stopAt) {
      // The first frame of its end: nothing more comes for it, and it
      // finishes once this frame has gone where it belongs.
      const std::uint64_t serial = candidate->serial;
      candidate->open = false;
      loop_.post(bindPostTask(loop_, weak_from_this(), [serial](TakeController& self) { self.finishIfReady(serial); }));
    }
    if (!take && takesFrameAt(*candidate, frame.capturedAt)) take = candidate.get();
  }
  // A take that has failed stays until its "failed" is out, and takes no
  // more frames meanwhile.
  if (!take) return false;
  // Frames from before the requested start cost nothing and do not start the
  // pacing grid.
  if (take->movie->startedAt() && *take->movie->startedAt() > frame.capturedAt) {
    take->movie->countDropped();
    return false;
  }
  if (pace(take->movie->cadence(), frame.capturedAt) == PaceDecision::kThrottle) {
    take->movie->countThrottled();
    return false;
  }
  routed_ = take->serial;
  return true;
}

void TakeController::offer(SharedFrame frame) {
  assert(loop_.isCurrent());
  Take* take = find(routed_);
  routed_ = 0;
  if (take && takesFrameAt(*take, frame->raw.capturedAt)) take->feeder->offer(std::move(frame));
}

bool TakeController::fail(const std::string& message, const std::shared_ptr<MovieRecorder>& movie,
                          bool sessionSound) {
  if (!movie || !movie->isAccepting()) return false;
  for (auto& take : takes_) {
    if (take->movie != movie) continue;
    if (take->failing) return false;
    failTake(*take, message, sessionSound);
    return true;
  }
  return false;
}

void TakeController::failTake(Take& take, const std::string& message, bool drainFirst) {
  // The take stays until its "failed" has passed its gate, which then ends
  // it: a shutdown meanwhile waits for that status, a start is refused as
  // while it records, and a stop finds it already failed.
  take.failing = true;
  std::shared_ptr<MovieRecorder> movie = take.movie;
  if (!drainFirst) return movie->abort(message);
  // The pictures its encoder holds back were frames of the take too.
  take.feeder->drainThen([movie, message] { movie->abort(message); });
}

void TakeController::finishIfReady(std::uint64_t serial) {
  Take* take = find(serial);
  // A picture already paced into the take's encoder is still part of it,
  // and so is every frame captured before an end still to come.
  if (!take || take->state != TakeState::kStopping || take->open || take->feeder->isBusy()) return;
  // Pictures the encoder held back (B-frames) come out first; the feeder
  // calls again once they are in the take.
  if (!take->feeder->drain()) return;
  move(*take, TakeEvent::kFramesDone);
  take->feeder->end();
  // The take ends when its final status passes the gate, in the same step:
  // a start written right behind that line finds no take in the way.
  take->movie->finish(*take->stopAt, nullptr, take->exactEnd);
}

void TakeController::report() {
  assert(loop_.isCurrent());
  for (auto& take : takes_) {
    if (take->state == TakeState::kRecording) take->movie->reportProgress();
  }
  if (ended_) events_.onTakeStatus(*ended_);
  for (auto& take : takes_) {
    if (const nlohmann::json* last = take->gate.repeat()) events_.onTakeStatus(*last);
  }
}

void TakeController::statusGate(std::uint64_t serial, nlohmann::json status) {
  assert(loop_.isCurrent());
  Take* take = find(serial);
  if (!take) return;  // an ended take's
  const auto passed = take->gate.admit(serial, take->state, status);
  if (!passed) return;
  if (!isFinal(*passed)) return events_.onTakeStatus(status);
  // The final status: the take is over, whether it failed while recording
  // or its finish is done, and it is over before its line goes out, so a
  // start the parent writes on reading it finds no take in the way. Its
  // queue may still be letting go of the file; every task there holds the
  // recorder, not the controller.
  move(*take, take->state == TakeState::kFinishing ? TakeEvent::kFinished : TakeEvent::kFailed);
  take->feeder->end();
  std::erase_if(takes_, [serial](const std::unique_ptr<Take>& candidate) { return candidate->serial == serial; });
  ended_ = status;
  events_.onTakeStatus(status);
  if (takes_.empty()) events_.onTakeEnded();
}

void TakeController::noteStreamMiss() {
  for (auto& take : takes_) take->feeder->noteStreamMiss();
}

void TakeController::stop() {
  for (auto& take : takes_) take->feeder->end();
}

void TakeController::addStats(nlohmann::json& stats, bool diagnostics) const {
  if (takes_.empty()) return TakeFeeder::addIdleStats(feeding_, stats, diagnostics);
  takes_.back()->feeder->addStats(stats, diagnostics);
}

}  // namespace zorvane
