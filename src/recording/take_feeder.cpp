#include "recording/take_feeder.h"

#include <algorithm>

#include "platform/post_task.h"
#include "recording/movie_recorder.h"
#include "recording/recording_keyframe.h"

namespace zorvane {

TakeFeeder::TakeFeeder(EventLoop& loop, const Clock& clock, FrameConverter& converter,
                       SessionMaker makeSession, Events events, Shared& shared)
    : loop_(loop),
      clock_(clock),
      converter_(converter),
      events_(std::move(events)),
      encoder_(std::make_shared<TakeEncoder>(loop, std::move(makeSession), shared.levels)),
      counters_(shared.counters) {}

void TakeFeeder::start(std::shared_ptr<MovieRecorder> movie, const RecordingProfile& profile) {
  assert(loop_.isCurrent());
  movie_ = std::move(movie);
  drain_ = Drain::kNone;
  // The take's x264 opens off the loop meanwhile; frames that come before
  // it is ready wait in order in the backlog.
  feed_.startTake();
  encoder_->prepare(profile, movie_->serial(), [weak = weak_from_this(), movie = movie_](std::optional<EncoderFailure> failure) {
    auto self = weak.lock();
    if (!self || movie != self->movie_) return;
    if (failure) {
      self->feed_.clear();
      (void)self->feed_.next();  // the session that never came frees the encoder
      self->fail(failure->description(), movie);
      return;
    }
    self->next();
  });
}

void TakeFeeder::offer(SharedFrame frame) {
  assert(loop_.isCurrent());
  if (!movie_) return;
  if (feed_.backlogs()) {
    // Converted now, the frame lets go of its pixels; the stream, if it
    // shared the conversion, is not slowed.
    if (!converter_.conversionOf(*frame).ok()) return fail("RGBA conversion failed", movie_, /*sessionSound=*/true);
    if (feed_.queue(std::move(frame))) countReplaced();
    return;
  }
  auto offered = feed_.offer(std::move(frame));
  if (offered.replaced) countReplaced();
  if (offered.start && !begin(*offered.start)) next();
}

void TakeFeeder::fail(const std::string& message, const std::shared_ptr<MovieRecorder>& movie, bool sessionSound) {
  if (events_.failed(message, movie, sessionSound)) ++counters_.encoderFailures;
}

void TakeFeeder::countReplaced() {
  ++counters_.replaced;
  movie_->countReplaced();
  // A frame lost to the take's own busy encoder says what one the stream
  // lost says: the analysis asks more than the CPUs give. Its encode calls
  // alone may not: with frame threads a call returns when a thread is free,
  // and a level just too slow for the rate (a take starting where the last
  // one ended, on a busier machine) lost 23 frames a take without a step.
  encoder_->noteStreamMiss();
}

bool TakeFeeder::begin(OfferedFrame& frame) {
  if (!movie_ || !encoder_->isReady(movie_->serial())) return false;
  const std::shared_ptr<MovieRecorder> movie = movie_;
  const double submittedAt = clock_.now();
  auto output = bindPostTask(loop_, weak_from_this(),
                             [movie, submittedAt](TakeFeeder& self, Status status, std::uint32_t infoFlags,
                                                  std::shared_ptr<const EncodedSample> sample) {
                               // A picture of an earlier take: the feed was made anew for this one.
                               if (movie != self.movie_) return;
                               self.feed_.pictureOut((infoFlags & kEncodeInfoFrameHeld) != 0);
                               self.counters_.encodeMilliseconds = (self.clock_.now() - submittedAt) * 1000;
                               self.handleOutput(movie, status, infoFlags, std::move(sample));
                               self.next();
                             });
  // Out of memory or threads for this take's session or its pictures: the
  // take fails, keeping what it wrote, and the stream goes on.
  std::optional<EncoderFailure> failed;
  bool sessionSound = false;
  try {
    failed = encoder_->encode(frame, converter_, std::move(output), &sessionSound);
  } catch (const std::exception& error) {
    failed = EncoderFailure::status("camera frame submission", exceptionStatus(error));
  }
  if (!failed) return true;
  feed_.clear();
  fail(failed->description(), movie, sessionSound);
  return false;
}

void TakeFeeder::next() {
  // A frame already paced into the take when a stop came is still part of
  // it.
  while (SharedFrame frame = feed_.next()) {
    if (begin(*frame)) return;
  }
  events_.idle();
}

void TakeFeeder::handleOutput(const std::shared_ptr<MovieRecorder>& movie, Status status, std::uint32_t infoFlags,
                              std::shared_ptr<const EncodedSample> sample) {
  const bool droppedByEncoder = (infoFlags & kEncodeInfoFrameDropped) != 0;
  // Held back, the picture comes out later, from this call's successors or
  // from the drain at the stop.
  if (status.ok() && !sample && (infoFlags & kEncodeInfoFrameHeld) != 0) return;
  std::optional<std::string> failure;
  if (status.code == status_code::kConversionFailed) {
    failure = "RGBA conversion failed";
  } else if (!status.ok() || (!sample && !droppedByEncoder)) {
    failure = EncoderFailure::status("camera encoding", status).description();
  } else if (droppedByEncoder) {
    movie->countDropped();
    encoder_->requestKeyframe();
  } else if (auto keyframe = recordingKeyframe(*sample); !keyframe.ok()) {
    failure = keyframe.failure().description();
  } else {
    ++counters_.encodedFrames;
    // The sample may be an earlier picture's, held back for B-frames: its
    // own ordinal says when it was captured, and when it is decoded.
    const double capturedAt = encoder_->captureOf(sample->presentationValue);
    const double decodedAt = std::min(encoder_->captureOf(sample->decodeValue), capturedAt);
    // A refused sample leaves a gap the take can only close at an IDR.
    if (!movie->append(std::move(sample), capturedAt, decodedAt, keyframe.value())) encoder_->requestKeyframe();
    counters_.maximumMovieWork = std::max(counters_.maximumMovieWork, movie->pending());
  }
  // A picture that did not convert leaves x264 as it was.
  if (failure) fail(*failure, movie, status.code == status_code::kConversionFailed);
}

bool TakeFeeder::drain() {
  assert(loop_.isCurrent());
  if (drain_ == Drain::kDone) return true;
  if (drain_ == Drain::kRunning) return false;
  if (!movie_) return true;
  startDrain([](TakeFeeder& self) { self.events_.idle(); });
  return false;
}

void TakeFeeder::drainThen(std::function<void()> then) {
  assert(loop_.isCurrent());
  if (!movie_ || !encoder_->hasSession() || drain_ != Drain::kNone) return then();
  feed_.clear();
  startDrain([then = std::move(then)](TakeFeeder&) { then(); });
}

void TakeFeeder::startDrain(std::function<void(TakeFeeder&)> done) {
  drain_ = Drain::kRunning;
  const std::shared_ptr<MovieRecorder> movie = movie_;
  auto output = bindPostTask(loop_, weak_from_this(),
                             [movie](TakeFeeder& self, Status status, std::uint32_t infoFlags,
                                     std::shared_ptr<const EncodedSample> sample) {
                               if (movie == self.movie_) self.handleOutput(movie, status, infoFlags, std::move(sample));
                             });
  // Posted after every held picture's output, so the take finishes, or
  // fails, with all of them written.
  auto finished = bindPostTask(loop_, weak_from_this(), [movie, done = std::move(done)](TakeFeeder& self) {
    if (movie != self.movie_ || self.drain_ != Drain::kRunning) return;
    self.drain_ = Drain::kDone;
    done(self);
  });
  encoder_->drain(std::move(output), std::move(finished));
}

void TakeFeeder::end() {
  drain_ = Drain::kNone;
  movie_.reset();
  feed_.clear();
  encoder_->reset();
}

namespace {

void addCounters(const TakeFeeder::Counters& counters, nlohmann::json& stats) {
  stats["record_encoded_frames"] = counters.encodedFrames;
  stats["record_encode_ms"] = counters.encodeMilliseconds;
  stats["record_encoder_failures"] = counters.encoderFailures;
  stats["max_movie_work_observed"] = counters.maximumMovieWork;
  stats["record_replaced"] = counters.replaced;
}

}  // namespace

void TakeFeeder::addStats(nlohmann::json& stats, bool diagnostics) const {
  encoder_->addStats(stats, diagnostics);
  if (diagnostics) addCounters(counters_, stats);
}

void TakeFeeder::addIdleStats(const Shared& shared, nlohmann::json& stats, bool diagnostics) {
  if (!diagnostics) return;
  stats["record_width"] = 0;
  stats["record_height"] = 0;
  addCounters(shared.counters, stats);
}

}  // namespace zorvane
