/*
 * Plays the encoder session in tests without encoding anything. encode() only queues a picture;
 * nothing comes of it until the test calls answer() or completeFrames(), which run the picture's
 * fill on real planes and hand its handler a made-up sample. The session maker shares one state
 * with its FakeSessions, so a test can plan failures before a session exists and reach the
 * sessions made for the code under test. Fills and handlers run with the session's mutex released,
 * so they may call back into it.
 */
#include "support/fake_session.h"

#include <cstdlib>
#include <utility>

namespace zorvane::test {
namespace {

// Puts the unit's size before it as four bytes, highest first: a 3-byte unit becomes 0, 0, 0, 3
// and then its bytes.
void appendUnit(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& unit) {
  const auto size = static_cast<std::uint32_t>(unit.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  out.insert(out.end(), unit.begin(), unit.end());
}

// The planes the real session hands its fill: even sides, rows aligned to 64.
struct Planes {
  // For 641x361 the sides become 642x362, the luma row 704 bytes and each chroma row 384, so the
  // buffer holds 704 * 362 + 2 * 384 * 181 = 393856 bytes.
  Planes(int width, int height) {
    const int coded = (width + 1) & ~1;
    const int codedHeight = (height + 1) & ~1;
    const int luma = (coded + 63) / 64 * 64;
    const int chroma = (coded / 2 + 63) / 64 * 64;
    bytes.resize(static_cast<std::size_t>(luma) * codedHeight + 2 * static_cast<std::size_t>(chroma) * (codedHeight / 2));
    std::uint8_t* blue = bytes.data() + static_cast<std::size_t>(luma) * codedHeight;
    std::uint8_t* red = blue + static_cast<std::size_t>(chroma) * (codedHeight / 2);
    // Points into bytes, so it holds only while this object lives and bytes is not resized.
    view = PlanarView{{bytes.data(), blue, red}, {luma, chroma, chroma}, coded, codedHeight};
  }
  std::vector<std::uint8_t> bytes;
  PlanarView view{};
};

}  // namespace

std::shared_ptr<const EncodedSample> fakeSample(std::int64_t pts, std::int32_t timescale, bool keyframe, int width,
                                                int height) {
  auto format = std::make_shared<FormatDescription>();
  format->width = width;
  format->height = height;
  format->parameterSets = {{0x67, 0x42, 0xc0, 0x1f}, {0x68, 0xce, 0x3c, 0x80}};
  auto data = std::make_shared<std::vector<std::uint8_t>>();
  // The picture's number in the slice, so that two samples differ.
  appendUnit(*data, {static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0x88, static_cast<std::uint8_t>(pts | 1)});
  auto sample = std::make_shared<EncodedSample>();
  sample->data = std::move(data);
  sample->format = std::move(format);
  sample->presentationValue = pts;
  sample->timescale = timescale;
  sample->keyframe = keyframe;
  return sample;
}

// The order of the checks counts: an invalidated session keeps its planned refusal unspent, while
// a planned refusal is used up before the fill or the room is looked at. A refused picture is not
// recorded in pictures_, and neither of its callbacks is called.
Status FakeSession::encode(std::int64_t ptsValue, std::int32_t timescale, bool forceKeyFrame, OutputHandler handler,
                           Fill fill) {
  std::lock_guard lock(mutex_);
  if (invalidated_) return Status{status_code::kEncoderInvalidated};
  if (refusal_) return std::exchange(refusal_, std::nullopt).value();
  if (!fill) return Status{status_code::kBadBuffer};
  // A picture being answered has left waiting_ but still takes a place, so a handler that encodes
  // again finds its own picture counted.
  if (static_cast<int>(waiting_.size()) + answering_ >= kMaximumInFlight) return Status{status_code::kPoolExhausted};
  const Picture picture{ptsValue, timescale, forceKeyFrame};
  pictures_.push_back(picture);
  waiting_.push_back({picture, std::move(handler), std::move(fill)});
  return Status{};
}

int FakeSession::inFlight() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waiting_.size()) + answering_;
}

void FakeSession::noteStreamMisses(int frames) {
  std::lock_guard lock(mutex_);
  streamMisses_ += frames;
}

int FakeSession::takeLevel() const {
  std::lock_guard lock(mutex_);
  return takeLevel_;
}

// Reports done at once and leaves waiting_ alone: queued pictures stay there until answered or
// invalidated.
void FakeSession::drain(OutputHandler, std::function<void()> done) {
  if (done) done();
}

// Pictures that a handler queues meanwhile are answered too, so this ends only once handlers stop
// adding.
void FakeSession::completeFrames() {
  while (answer()) {
  }
}

void FakeSession::invalidate() {
  std::deque<Waiting> discarded;
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    // The handlers of these pictures are never called; a picture already taken by answer() still
    // completes.
    discarded.swap(waiting_);
  }
  // Their captures go here, unlocked, as in the real session.
}

// Answers the oldest picture, and returns false only when none waits. A failed fill overrides the
// status and the drop asked for; a sample is made only when the fill and the status are both ok
// and nothing is dropped.
bool FakeSession::answer(Status status, bool dropped) {
  Waiting current;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    current = std::move(waiting_.front());
    waiting_.pop_front();
    ++answering_;  // in flight until its handler has returned
  }
  Planes planes(width_, height_);
  const Status filled = current.fill(planes.view);
  std::shared_ptr<const EncodedSample> sample;
  std::uint32_t flags = 0;
  if (!filled.ok()) {
    status = filled;
  } else if (dropped) {
    flags = kEncodeInfoFrameDropped;
  } else if (status.ok()) {
    sample = fakeSample(current.picture.pts, current.picture.timescale, current.picture.keyframe, width_, height_);
  }
  if (current.handler) current.handler(status, flags, std::move(sample));
  // The handler's captures go before the picture stops counting, as on the
  // real worker.
  current = Waiting{};
  std::lock_guard lock(mutex_);
  --answering_;
  return true;
}

void FakeSession::refuseNext(Status status) {
  std::lock_guard lock(mutex_);
  refusal_ = status;
}

void FakeSession::setTakeLevel(int level) {
  std::lock_guard lock(mutex_);
  takeLevel_ = level;
}

std::vector<FakeSession::Picture> FakeSession::pictures() const {
  std::lock_guard lock(mutex_);
  return pictures_;
}

int FakeSession::streamMisses() const {
  std::lock_guard lock(mutex_);
  return streamMisses_;
}

bool FakeSession::isInvalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

SessionMaker FakeSessions::maker() const {
  return [state = state_](const SessionRequest& request) -> Encoded<std::shared_ptr<EncoderSession>> {
    std::lock_guard lock(state->mutex);
    // Recorded before the failure check, so requests() counts failed attempts as well.
    state->requests.push_back(request);
    if (state->failure) {
      EncoderFailure failure = *state->failure;
      // One failure serves one request; a planned refusal stays for the next session that is made.
      state->failure.reset();
      return failure;
    }
    auto session = std::make_shared<FakeSession>(request.width, request.height);
    if (state->refusal) session->refuseNext(*std::exchange(state->refusal, std::nullopt));
    // This list keeps each session alive after its user lets go, so a test can still read its
    // pictures.
    state->sessions.push_back(session);
    return std::shared_ptr<EncoderSession>(session);
  };
}

void FakeSessions::failNext(EncoderFailure failure) {
  std::lock_guard lock(state_->mutex);
  state_->failure = std::move(failure);
}

void FakeSessions::refuseFirstEncode(Status status) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = status;
}

std::vector<SessionRequest> FakeSessions::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::shared_ptr<FakeSession> FakeSessions::latest() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.empty() ? nullptr : state_->sessions.back();
}

std::vector<std::shared_ptr<FakeSession>> FakeSessions::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}

}  // namespace zorvane::test
