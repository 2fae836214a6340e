#include "recording/take_controller.h"

#include "platform/post_task.h"
#include "recording/cadence.h"
#include "recording/movie_recorder.h"
#include "recording/recording_command.h"

namespace zorvane {
namespace {

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

TakeController::TakeController(EventLoop& loop, const Clock& clock, FrameConverter& converter, TakeEvents& events,
                               SessionMaker makeSession)
    : loop_(loop),
      clock_(clock),
      events_(events),
      // The feeder is this controller's alone and calls it only from its own
      // methods, so the callbacks never outlive it.
      feeder_(std::make_shared<TakeFeeder>(
          loop, clock, converter, std::move(makeSession),
          TakeFeeder::Events{
              [this](const std::string& message, const std::shared_ptr<MovieRecorder>& movie) {
                return fail(message, movie);
              },
              [this] { finishIfReady(); }})) {}

TakeController::~TakeController() = default;

void TakeController::move(TakeEvent event) {
  const auto next = nextTakeState(state_, event);
  // Every caller checks the state first; anything else is a fault here.
  assert(next);
  if (next) state_ = *next;
}

bool TakeController::acceptsFrames() const {
  return state_ == TakeState::kRecording && movie_ && movie_->isAccepting();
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
  if (movie_ && sameTakeId(movie_->id(), id)) {
    if (const nlohmann::json* current = gate_.lastOf(movie_->serial())) {
      // A repeat of the running take's start, such as a parent's retry
      // after a lost "starting" line: it changes nothing, and a final status
      // for it would contradict the take's own. Its current status is the
      // answer.
      events_.onTakeStatus(*current);
      return;
    }
  }
  const StartCheck check = checkRecordStart(command, clock_.now(), state_ == TakeState::kIdle && !closed_);
  if (!check.request) return events_.onTakeStatus(rejectionStatus(id, command, check.refusal));
  const auto& [destination, profile, startedAt] = *check.request;
  const std::uint64_t serial = ++lastSerial_;
  // Statuses come from the take's queue; the callback only hops them onto
  // the loop, where the gate decides.
  auto report = bindPostTask(loop_, weak_from_this(), [serial](TakeController& self, nlohmann::json status) {
    self.statusGate(serial, std::move(status));
  });
  // Nothing touches the disk yet: the take opens its file with its first
  // encoded frame. Its queue needs a thread, which the process may not get.
  std::shared_ptr<MovieRecorder> movie;
  try {
    movie = std::make_shared<MovieRecorder>(id, destination, startedAt, profile, std::move(report), serial, clock_);
  } catch (const std::exception& error) {
    events_.onTakeStatus(rejectionStatus(
        id, command, EncoderFailure::status("recording queue creation", exceptionStatus(error)).description()));
    return;
  }
  nlohmann::json starting = startingStatus(id, destination, profile);
  gate_.start(serial, starting);
  events_.onTakeStatus(starting);
  movie_ = std::move(movie);
  stopAt_.reset();
  move(TakeEvent::kStart);
  feeder_->start(movie_, profile);
}

void TakeController::recordStop(const nlohmann::json& command) {
  const std::string id = *stringMember(command, "id");
  if (!movie_ || !sameTakeId(movie_->id(), id)) return;
  if (state_ != TakeState::kRecording && state_ != TakeState::kStopping) return;
  const double now = clock_.now();
  double stop = now;
  if (auto value = command.find("stopped_at"); value != command.end()) {
    auto stoppedAt = recordingTimestamp(*value, now);
    if (!stoppedAt || (movie_->startedAt() && *stoppedAt < *movie_->startedAt())) {
      movie_->abort("recording stop time is invalid");
      return;
    }
    stop = *stoppedAt;
  }
  // A repeated stop for the same take moves the end to the latest request.
  stopAt_ = stop;
  move(TakeEvent::kStop);
  finishIfReady();
}

bool TakeController::finishForShutdown(double at) {
  closed_ = true;
  if (state_ == TakeState::kIdle) return false;
  if (state_ == TakeState::kRecording || state_ == TakeState::kStopping) {
    // The take ends at the moment of the request and is finished first.
    stopAt_ = at;
    move(TakeEvent::kStop);
    finishIfReady();
  }
  return true;
}

bool TakeController::wants(const RawFrame& frame) {
  assert(loop_.isCurrent());
  // A take that has failed stays current until its "failed" is out, and
  // takes no more frames meanwhile.
  if (!acceptsFrames()) return false;
  // Frames from before the requested start cost nothing and do not start the
  // pacing grid.
  if (movie_->startedAt() && *movie_->startedAt() > frame.capturedAt) {
    movie_->countDropped();
    return false;
  }
  if (pace(movie_->cadence(), frame.capturedAt) == PaceDecision::kThrottle) {
    movie_->countThrottled();
    return false;
  }
  return true;
}

void TakeController::offer(SharedFrame frame) {
  assert(loop_.isCurrent());
  if (acceptsFrames()) feeder_->offer(std::move(frame));
}

bool TakeController::fail(const std::string& message, const std::shared_ptr<MovieRecorder>& movie) {
  if (!movie_ || movie_ != movie || !movie->isAccepting()) return false;
  // The take stays current until its "failed" has passed the gate, which
  // then clears it: a shutdown meanwhile waits for that status, a start is
  // refused as during a finish, and a stop finds the take already failed.
  movie->abort(message);
  return true;
}

void TakeController::finishIfReady() {
  // A picture already paced into the take's encoder is still part of it.
  if (state_ != TakeState::kStopping || feeder_->isBusy()) return;
  // Pictures the encoder held back (B-frames) come out first; the feeder
  // calls again once they are in the take.
  if (!feeder_->drain()) return;
  move(TakeEvent::kFramesDone);
  feeder_->end();
  // The take ends when its final status passes the gate, in the same step:
  // a start written right behind that line finds no take in the way.
  movie_->finish(*stopAt_, nullptr);
}

void TakeController::report() {
  assert(loop_.isCurrent());
  if (state_ == TakeState::kRecording) movie_->reportProgress();
  if (const nlohmann::json* last = gate_.repeat()) events_.onTakeStatus(*last);
}

void TakeController::statusGate(std::uint64_t take, nlohmann::json status) {
  assert(loop_.isCurrent());
  const auto passed = gate_.admit(take, state_, status);
  if (!passed) return;
  if (!isFinal(*passed)) return events_.onTakeStatus(status);
  // The final status: the take is over, whether it failed while recording
  // or its finish is done, and it is over before its line goes out, so a
  // start the parent writes on reading it finds no take in the way. Its
  // queue may still be letting go of the file; every task there holds the
  // recorder, not the controller.
  move(state_ == TakeState::kFinishing ? TakeEvent::kFinished : TakeEvent::kFailed);
  movie_.reset();
  stopAt_.reset();
  feeder_->end();
  events_.onTakeStatus(status);
  events_.onTakeEnded();
}

void TakeController::stop() { feeder_->end(); }

void TakeController::addStats(nlohmann::json& stats, bool diagnostics) const {
  feeder_->addStats(stats, diagnostics);
}

}  // namespace zorvane
