// The take's own compression session: made off the loop at the take's
// record_start, at the take's size and rate; a change of the camera's size
// within the take fails it.
// Loop-only; its worker hands each result back to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "codec/encoder_session.h"
#include "encoding/session_maker.h"
#include "encoding/frame_converter.h"
#include "intake/raw_frame.h"
#include "platform/event_loop.h"
#include "protocol/encoder_failure.h"
#include "recording/recording_profile.h"

namespace zorvane {

class TakeEncoder : public std::enable_shared_from_this<TakeEncoder> {
 public:
  // The picture's result: the status, the encoder's info flags and the
  // sample (absent when dropped or failed). It is called on the session's
  // worker: the caller hands it to its loop (bindPostTask).
  using Output = std::function<void(Status status, std::uint32_t infoFlags, std::shared_ptr<const EncodedSample>)>;

  // The session's result, on the loop: none means it is ready.
  using Ready = std::function<void(std::optional<EncoderFailure> failure)>;

  // Where the last take of each size and rate ended its analysis, after at
  // least kLevelPictures pictures: measured on this machine, beside this
  // stream, so the next take of that kind starts there and not from a table.
  // Shared by the takes of one controller, which outlives them.
  using LevelMemory = std::map<std::tuple<int, int, int>, int>;

  // `makeSession` is called off the loop, on the take's opener thread.
  TakeEncoder(EventLoop& loop, SessionMaker makeSession, LevelMemory& levels)
      : loop_(loop), makeSession_(std::move(makeSession)), lastLevels_(levels) {}
  ~TakeEncoder();

  // Makes the session for the take `serial` off the loop, so that opening
  // x264 costs the stream no frame; `ready` runs on the loop once it is
  // made, unless another take's session was asked for meanwhile.
  void prepare(const RecordingProfile& profile, std::uint64_t serial, Ready ready);
  bool isReady(std::uint64_t serial) const { return session_ && take_ == serial; }
  // Submits the frame to the prepared session. `output` is called exactly
  // once after an ok return, on the session's worker. A refusal that never
  // reached the session (a frame of another size, one that did not
  // convert) sets `sessionSound`: the session may still let its held
  // pictures out.
  std::optional<EncoderFailure> encode(OfferedFrame& frame, FrameConverter& converter, Output output,
                                       bool* sessionSound = nullptr);
  bool hasSession() const { return session_ != nullptr; }
  // The capture time of the take's picture `ordinal` (a sample's
  // presentationValue or decodeValue). A decode time before the first
  // picture, which a reordering encoder gives its first pictures, lies that
  // many frame intervals of the take before it.
  double captureOf(std::int64_t ordinal) const;
  // The session's held pictures, each through `output` on its worker, then
  // `done` there; `done` alone when there is no session.
  void drain(Output output, std::function<void()> done);
  // The take's next picture is an IDR.
  void requestKeyframe() { forceIDR_ = true; }
  // The stream lost a frame while this take ran: its analysis yields.
  void noteStreamMiss() {
    if (session_) session_->noteStreamMisses(1);
  }
  // Drains the pictures in flight (their outputs still run, later, on the
  // loop) and ends the session.
  void reset();
  // With the diagnostics: "record_width"/"record_height".
  void addStats(nlohmann::json& stats, bool diagnostics) const;

 private:
  EventLoop& loop_;
  const SessionMaker makeSession_;
  RecordingProfile profile_;
  std::uint64_t preparing_ = 0;  // the take whose session is being made
  std::shared_ptr<EncoderSession> session_;
  std::optional<std::uint64_t> take_;  // the serial of the take the session was made for
  int width_ = 0;                      // the take's size
  int height_ = 0;
  int sourceWidth_ = 0;  // the camera's, which must not change within a take; 0 before its first frame
  int sourceHeight_ = 0;
  bool forceIDR_ = true;
  std::int64_t ordinal_ = 0;
  // The capture times of the last pictures by ordinal: far more than any
  // session holds back.
  static constexpr std::int64_t kCapturesKept = 256;
  double captures_[kCapturesKept] = {};
  double firstCapture_ = 0;
  static constexpr std::int64_t kLevelPictures = 30;
  LevelMemory& lastLevels_;
};

}  // namespace zorvane
