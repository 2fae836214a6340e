// A compression session that answers as the test says, and a session maker
// that hands such sessions out, so that an encoder's own logic (which frame
// goes in, which is a keyframe, what a failure becomes) is tried without
// x264 and without waiting for a worker.
//
// The session keeps each picture it accepts until the test answers it; the
// answer runs the picture's fill and its output handler on the test's
// thread, where the real session would run them on its worker. Safe from
// any thread: a take's session is made on a thread of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "codec/encoder_session.h"
#include "encoding/session_maker.h"

namespace zorvane::test {

// A picture as an encoder stores it: an IDR slice or another one behind its
// 4-byte length, with made-up parameter sets for the stream's configuration
// packet.
std::shared_ptr<const EncodedSample> fakeSample(std::int64_t pts, std::int32_t timescale, bool keyframe, int width,
                                                int height);

class FakeSession final : public EncoderSession {
 public:
  // What encode() was given, in the order given.
  struct Picture {
    std::int64_t pts = 0;
    std::int32_t timescale = 0;
    bool keyframe = false;
  };

  FakeSession(int width, int height) : width_(width), height_(height) {}

  Status encode(std::int64_t ptsValue, std::int32_t timescale, bool forceKeyFrame, OutputHandler handler,
                Fill fill) override;
  int inFlight() const override;
  void noteStreamMisses(int frames) override;
  int takeLevel() const override;
  // Holds nothing back: `done` runs at once, on the caller's thread.
  void drain(OutputHandler handler, std::function<void()> done) override;
  // Answers every waiting picture as answer() does with no arguments.
  void completeFrames() override;
  void invalidate() override;

  // Answers the oldest waiting picture: its fill draws into a picture of
  // the session's size, and a failed fill is the answer, as in the real
  // session. Otherwise `status` with the picture's sample (fakeSample), or
  // with none and kEncodeInfoFrameDropped when `dropped`. False when no
  // picture waits.
  bool answer(Status status = {}, bool dropped = false);
  // Refuses the next encode() with `status`.
  void refuseNext(Status status);
  void setTakeLevel(int level);

  std::vector<Picture> pictures() const;
  int streamMisses() const;
  bool isInvalidated() const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Waiting {
    Picture picture;
    OutputHandler handler;
    Fill fill;
  };

  const int width_;
  const int height_;
  mutable std::mutex mutex_;
  std::vector<Picture> pictures_;  // guarded by mutex_
  std::deque<Waiting> waiting_;    // guarded by mutex_; the front one is answered first
  int answering_ = 0;              // guarded by mutex_: taken from waiting_, handler not yet returned
  std::optional<Status> refusal_;  // guarded by mutex_
  int streamMisses_ = 0;           // guarded by mutex_
  int takeLevel_ = -1;             // guarded by mutex_
  bool invalidated_ = false;       // guarded by mutex_
};

// Hands out FakeSessions and keeps them, with what each was asked for, so
// the test can answer their pictures. Copies share one record.
class FakeSessions {
 public:
  FakeSessions() : state_(std::make_shared<State>()) {}

  // The maker for the part under test.
  SessionMaker maker() const;
  // The next request fails with `failure` instead of making a session.
  void failNext(EncoderFailure failure);
  // The next session made refuses its first encode() with `status`.
  void refuseFirstEncode(Status status);

  std::vector<SessionRequest> requests() const;
  // Every session made, oldest first.
  std::vector<std::shared_ptr<FakeSession>> sessions() const;
  // The newest session made, or null.
  std::shared_ptr<FakeSession> latest() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<SessionRequest> requests;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::optional<EncoderFailure> failure;
    std::optional<Status> refusal;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::test
