#include "recording/take_controller.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/post_task.h"
#include "recording/cadence.h"
#include "recording/movie_recorder.h"
#include "recording/recording_command.h"
#include "recording/recording_keyframe.h"

namespace zorvane {
namespace {

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

TakeController::TakeController(EventLoop& loop, FrameConverter& converter, TakeEvents& events)
    : loop_(loop), converter_(converter), events_(events), encoder_(std::make_shared<TakeEncoder>(loop)) {}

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
  if (movie_ && sameTakeId(movie_->id(), id) && status_ && statusTake_ == movie_->serial()) {
    // A repeat of the running take's start, such as a parent's retry after
    // a lost "starting" line: it changes nothing, and a final status for it
    // would contradict the take's own. Its current status is the answer.
    events_.onTakeStatus(*status_);
    return;
  }
  auto profile = RecordingProfile::parse(command);
  if (!profile) {
    events_.onTakeStatus(rejectionStatus(id, command, "recording resolution or target frame rate is invalid"));
    return;
  }
  const double now = uptime();
  std::optional<double> startedAt;
  if (auto value = command.find("started_at"); value != command.end()) {
    startedAt = recordingTimestamp(*value, now);
    if (!startedAt) {
      events_.onTakeStatus(rejectionStatus(id, command, "recording start time is invalid"));
      return;
    }
  }
  auto path = command.find("path");
  if (state_ != TakeState::kIdle || closed_ || path == command.end() || !isRecordingPath(*path)) {
    events_.onTakeStatus(rejectionStatus(id, command, "recording destination or state is invalid"));
    return;
  }
  const std::string destination = path->get<std::string>();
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
    movie = std::make_shared<MovieRecorder>(id, destination, startedAt, *profile, std::move(report), serial);
  } catch (const std::exception& error) {
    events_.onTakeStatus(rejectionStatus(
        id, command, EncoderFailure::status("recording queue creation", exceptionStatus(error)).description()));
    return;
  }
  nlohmann::json starting = startingStatus(id, destination, *profile);
  status_ = starting;
  statusTake_ = serial;
  events_.onTakeStatus(starting);
  movie_ = std::move(movie);
  stopAt_.reset();
  move(TakeEvent::kStart);
  // The take's x264 opens off the loop meanwhile; frames that come before
  // it is ready wait in order in the start backlog (see offer).
  slot_ = EncoderSlot{};
  slot_.occupy();
  backlog_.clear();
  picturesOut_ = 0;
  encoder_->prepare(*profile, serial, [weak = weak_from_this(), movie = movie_](std::optional<EncoderFailure> failure) {
    auto self = weak.lock();
    if (!self || movie != self->movie_) return;
    if (failure) {
      self->backlog_.clear();
      self->slot_.clearMailbox();
      self->slot_.finish();
      self->fail(failure->description(), movie);
      return;
    }
    self->next();
  });
}

void TakeController::recordStop(const nlohmann::json& command) {
  const std::string id = *stringMember(command, "id");
  if (!movie_ || !sameTakeId(movie_->id(), id)) return;
  if (state_ != TakeState::kRecording && state_ != TakeState::kStopping) return;
  const double now = uptime();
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
  if (!acceptsFrames()) return;
  if (picturesOut_ < kWarmPictures && slot_.isBusy()) {
    // Converted now, the frame lets go of its pixels; the stream, if it
    // shared the conversion, is not slowed.
    if (!converter_.conversionOf(*frame).ok()) return fail("RGBA conversion failed", movie_);
    if (backlog_.size() == kStartBacklog) {
      backlog_.pop_front();
      ++counters_.replaced;
      movie_->countReplaced();
    }
    backlog_.push_back(std::move(frame));
    return;
  }
  auto offered = slot_.offer(std::move(frame));
  if (offered.replaced) {
    ++counters_.replaced;
    movie_->countReplaced();
  }
  if (offered.start && !begin(*offered.start)) next();
}

bool TakeController::begin(OfferedFrame& frame) {
  if (!movie_ || !encoder_->isReady(movie_->serial())) return false;
  const std::shared_ptr<MovieRecorder> movie = movie_;
  const double submittedAt = uptime();
  auto output = bindPostTask(loop_, weak_from_this(),
                             [movie, submittedAt, capturedAt = frame.raw.capturedAt](
                                 TakeController& self, Status status, std::uint32_t infoFlags,
                                 std::shared_ptr<const EncodedSample> sample) {
                               // A picture of an earlier take: the slot was made anew for this one.
                               if (movie != self.movie_) return;
                               self.handleOutput(movie, status, infoFlags, std::move(sample), submittedAt, capturedAt);
                               self.next();
                             });
  // Out of memory or threads for this take's session or its pictures: the
  // take fails, keeping what it wrote, and the stream goes on.
  std::optional<EncoderFailure> failed;
  try {
    failed = encoder_->encode(frame, converter_, std::move(output));
  } catch (const std::exception& error) {
    failed = EncoderFailure::status("camera frame submission", exceptionStatus(error));
  }
  if (!failed) return true;
  backlog_.clear();
  slot_.clearMailbox();
  fail(failed->description(), movie);
  return false;
}

void TakeController::next() {
  // A frame already paced into the take when a stop came is still part of
  // it. The start's backlog is older than anything in the mailbox.
  while (true) {
    SharedFrame frame;
    if (!backlog_.empty()) {
      frame = std::move(backlog_.front());
      backlog_.pop_front();
      slot_.occupy();
    } else {
      frame = slot_.finish();
    }
    if (!frame) break;
    if (begin(*frame)) return;
  }
  finishIfReady();
}

void TakeController::handleOutput(const std::shared_ptr<MovieRecorder>& movie, Status status,
                                  std::uint32_t infoFlags, std::shared_ptr<const EncodedSample> sample,
                                  double submittedAt, double capturedAt) {
  if (movie != movie_) return;  // an earlier take's, or the process is ending
  ++picturesOut_;
  counters_.encodeMilliseconds = (uptime() - submittedAt) * 1000;
  const bool droppedByEncoder = (infoFlags & kEncodeInfoFrameDropped) != 0;
  if (status.code == status_code::kConversionFailed) {
    fail("RGBA conversion failed", movie);
  } else if (!status.ok() || (!sample && !droppedByEncoder)) {
    fail(EncoderFailure::status("camera encoding", status).description(), movie);
  } else if (droppedByEncoder) {
    movie->countDropped();
    encoder_->requestKeyframe();
  } else if (auto keyframe = recordingKeyframe(*sample); !keyframe.ok()) {
    fail(keyframe.failure().description(), movie);
  } else {
    ++counters_.encodedFrames;
    // A refused sample leaves a gap the take can only close at an IDR.
    if (!movie->append(std::move(sample), capturedAt, keyframe.value())) encoder_->requestKeyframe();
    counters_.maximumMovieWork = std::max(counters_.maximumMovieWork, movie->pending());
  }
}

void TakeController::fail(const std::string& message, const std::shared_ptr<MovieRecorder>& movie) {
  if (!movie_ || movie_ != movie || !movie->isAccepting()) return;
  ++counters_.encoderFailures;
  // The take stays current until its "failed" has passed the gate, which
  // then clears it: a shutdown meanwhile waits for that status, a start is
  // refused as during a finish, and a stop finds the take already failed.
  movie->abort(message);
}

void TakeController::finishIfReady() {
  // A picture already paced into the take's encoder is still part of it.
  if (state_ != TakeState::kStopping || slot_.isBusy()) return;
  move(TakeEvent::kFramesDone);
  encoder_->reset();
  // The take ends when its final status passes the gate, in the same step:
  // a start written right behind that line finds no take in the way.
  movie_->finish(*stopAt_, nullptr);
}

void TakeController::report() {
  assert(loop_.isCurrent());
  if (state_ == TakeState::kRecording) movie_->reportProgress();
  if (status_ && stringMember(*status_, "state") != "recording") events_.onTakeStatus(*status_);
}

void TakeController::statusGate(std::uint64_t take, nlohmann::json status) {
  assert(loop_.isCurrent());
  if (!status_ || statusTake_ != take) return;  // an earlier take's
  const std::optional<std::string> stored = stringMember(*status_, "state");
  const std::optional<std::string> incoming = stringMember(status, "state");
  if (!passesStatusGate(state_, stored, incoming)) return;
  status_ = status;
  if (incoming != "saved" && incoming != "failed") {
    events_.onTakeStatus(status);
    return;
  }
  // The final status: the take is over, whether it failed while recording
  // or its finish is done, and it is over before its line goes out, so a
  // start the parent writes on reading it finds no take in the way. Its
  // queue may still be letting go of the file; every task there holds the
  // recorder, not the controller.
  move(state_ == TakeState::kFinishing ? TakeEvent::kFinished : TakeEvent::kFailed);
  movie_.reset();
  stopAt_.reset();
  backlog_.clear();
  slot_.clearMailbox();
  encoder_->reset();
  events_.onTakeStatus(status);
  events_.onTakeEnded();
}

void TakeController::stop() { encoder_->reset(); }

void TakeController::addStats(nlohmann::json& stats, bool diagnostics) const {
  encoder_->addStats(stats, diagnostics);
  if (!diagnostics) return;
  stats["record_encoded_frames"] = counters_.encodedFrames;
  stats["record_encode_ms"] = counters_.encodeMilliseconds;
  stats["record_encoder_failures"] = counters_.encoderFailures;
  stats["max_movie_work_observed"] = counters_.maximumMovieWork;
  stats["record_replaced"] = counters_.replaced;
}

}  // namespace zorvane
