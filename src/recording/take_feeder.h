// Feeds the current take's encoder: the take's session made at its start,
// the frames its pacing kept (in the order TakeFeed says), each converted,
// fitted and encoded, and each picture that comes back checked and handed
// to the take's recorder. Loop-only; the session's worker hands results
// back through bindPostTask.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "encoding/frame_converter.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "recording/recording_profile.h"
#include "recording/take_encoder.h"
#include "recording/take_feed.h"

namespace zorvane {

class MovieRecorder;

class TakeFeeder : public std::enable_shared_from_this<TakeFeeder> {
 public:
  // What the feeder tells the take's controller, on the loop.
  struct Events {
    // The take `movie` cannot go on: its encoder or a picture failed. True
    // when that ended it, false when it had ended already. `sessionSound`:
    // the failure came before the session, which may still let out the
    // pictures it holds (drainThen).
    std::function<bool(const std::string& message, const std::shared_ptr<MovieRecorder>& movie, bool sessionSound)>
        failed;
    // Nothing of the take is in its encoder or waits for it.
    std::function<void()> idle;
  };

  // What the stats event says of the takes' encoders, over every take.
  struct Counters {
    std::uint64_t encodedFrames = 0;
    double encodeMilliseconds = 0;  // the latest frame's
    std::uint64_t encoderFailures = 0;
    std::int64_t maximumMovieWork = 0;  // samples waiting on a take's queue, at most
    std::uint64_t replaced = 0;         // paced frames that gave way before the encoder took them
  };
  // What a feeder keeps beyond its own take, held by the controller of all
  // of them, which outlives each.
  struct Shared {
    Counters counters;
    TakeEncoder::LevelMemory levels;
  };

  TakeFeeder(EventLoop& loop, const Clock& clock, FrameConverter& converter, SessionMaker makeSession,
             Events events, Shared& shared);

  // Its take: its session is made off the loop; frames meanwhile wait.
  void start(std::shared_ptr<MovieRecorder> movie, const RecordingProfile& profile);
  // A frame the take's pacing kept.
  void offer(SharedFrame frame);
  // A frame is in the encoder, or the session is being made.
  bool isBusy() const { return feed_.isBusy(); }
  // Once the take is stopping and nothing of it is in its encoder: true
  // when the encoder holds no picture back; else the held ones are let out
  // (the first call starts that) and `idle` comes again when they are in
  // the take's recorder.
  bool drain();
  // The take fails: what waits is dropped, the pictures the session holds
  // go into the take, then `then` runs (at once without a session).
  void drainThen(std::function<void()> then);
  // The take is over: what waits is dropped, the session drained and ended.
  void end();
  // The stream lost a frame to its busy encoder: the take's analysis yields.
  void noteStreamMiss() { encoder_->noteStreamMiss(); }
  // The counters, over every take, and this take's size.
  void addStats(nlohmann::json& stats, bool diagnostics) const;
  // The stats keys with no take.
  static void addIdleStats(const Shared& shared, nlohmann::json& stats, bool diagnostics);

 private:
  // Submits the frame to the take's encoder; false when it never got there.
  bool begin(OfferedFrame& frame);
  // The encoder is free: the next frame starts, or the feeder is idle.
  void next();
  void handleOutput(const std::shared_ptr<MovieRecorder>& movie, Status status, std::uint32_t infoFlags,
                    std::shared_ptr<const EncodedSample> sample);
  // Lets the session's held pictures into the take, then `done`.
  void startDrain(std::function<void(TakeFeeder&)> done);
  void countReplaced();
  void fail(const std::string& message, const std::shared_ptr<MovieRecorder>& movie, bool sessionSound = false);

  EventLoop& loop_;
  const Clock& clock_;
  FrameConverter& converter_;
  Events events_;
  TakeFeed feed_;
  std::shared_ptr<MovieRecorder> movie_;  // the take being fed
  std::shared_ptr<TakeEncoder> encoder_;
  enum class Drain { kNone, kRunning, kDone };
  Drain drain_ = Drain::kNone;  // of the take being fed

  Counters& counters_;
};

}  // namespace zorvane
