// The take controller: the parent's recording commands, the current take's
// life (TakeState), the gate its statuses pass, its encoder and its
// recorder. Loop-only; the take's queue and encoder hand results back with
// posted tasks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/encoder_slot.h"
#include "encoding/frame_converter.h"
#include "intake/raw_frame.h"
#include "platform/event_loop.h"
#include "recording/take_encoder.h"
#include "recording/take_state.h"

namespace zorvane {

class MovieRecorder;

// What the controller tells its owner, on the loop.
class TakeEvents {
 public:
  virtual ~TakeEvents() = default;
  // A "recording" status line for the parent.
  virtual void onTakeStatus(const nlohmann::json& status) = 0;
  // A command the process cannot make sense of: the parent and this process
  // no longer agree on what is going on.
  virtual void onCommandFailure(const std::string& message) = 0;
  // The current take is over, its final status out.
  virtual void onTakeEnded() = 0;
};

class TakeController : public std::enable_shared_from_this<TakeController> {
 public:
  TakeController(EventLoop& loop, FrameConverter& converter, TakeEvents& events);
  ~TakeController();

  // A command record's JSON text.
  void command(const std::vector<std::uint8_t>& data);
  // The take takes frames now (recording, not failed).
  bool acceptsFrames() const;
  // A take exists, in any state: a shutdown waits for it.
  bool hasTake() const { return state_ != TakeState::kIdle; }
  // Paces a frame for the running take before anything is made of it: true
  // when the take wants it (else it is counted, dropped or throttled).
  bool wants(const RawFrame& frame);
  // Hands a frame `wants` kept to the take's encoder: at once when that is
  // idle, else into its mailbox, where a newer frame replaces it.
  void offer(SharedFrame frame);
  // The process is ending: the take ends at `at` and is finished; no take
  // starts any more. False when there is none to finish.
  bool finishForShutdown(double at);
  // After each statistics report: the take's progress, and its last status
  // again unless that is progress.
  void report();
  // The stream lost a frame to its busy encoder: the take's analysis yields.
  void noteStreamMiss() { encoder_->noteStreamMiss(); }
  // Drains the take's encoder for an exit.
  void stop();
  void addStats(nlohmann::json& stats, bool diagnostics) const;

 private:
  void recordStart(const nlohmann::json& command);
  void recordStop(const nlohmann::json& command);
  // Submits the frame to the take's encoder; false when it never got there.
  bool begin(OfferedFrame& frame);
  // The take's encoder is free: the waiting frame starts, or the take may end.
  void next();
  void handleOutput(const std::shared_ptr<MovieRecorder>& movie, Status status, std::uint32_t infoFlags,
                    std::shared_ptr<const EncodedSample> sample, double submittedAt, double capturedAt);
  void fail(const std::string& message, const std::shared_ptr<MovieRecorder>& movie);
  // `take` is the serial of the take that reported: the gate is keyed on the
  // take itself, so a status of an earlier take with the same id is dropped.
  void statusGate(std::uint64_t take, nlohmann::json status);
  void move(TakeEvent event);
  void finishIfReady();

  EventLoop& loop_;
  FrameConverter& converter_;
  TakeEvents& events_;
  // The current take's admission: one frame in its encoder (or its session
  // being made), one waiting.
  EncoderSlot slot_;
  // A take's first pictures are slow: its x264 opens (54 ms on 2 CPUs) and
  // then spends 30-90 ms on each of its first pictures, where later ones
  // take 10-20. Meanwhile frames wait here, converted (so no input buffer
  // or pool slot is held), in order, up to kStartBacklog, and go to the
  // encoder before anything in the mailbox; the one-deep mailbox takes over
  // once kWarmPictures pictures are out.
  static constexpr std::size_t kStartBacklog = 4;
  static constexpr int kWarmPictures = 3;
  std::deque<SharedFrame> backlog_;
  int picturesOut_ = 0;  // of the current take
  TakeState state_ = TakeState::kIdle;
  bool closed_ = false;  // a shutdown came: no take starts any more
  std::shared_ptr<MovieRecorder> movie_;
  std::optional<double> stopAt_;  // uptime seconds
  // The last status that passed the gate, repeated after each report, and
  // the take it belongs to, by serial; serials only grow.
  std::optional<nlohmann::json> status_;
  std::uint64_t statusTake_ = 0;
  std::uint64_t lastSerial_ = 0;
  std::shared_ptr<TakeEncoder> encoder_;

  struct Counters {
    std::uint64_t encodedFrames = 0;
    double encodeMilliseconds = 0;  // the latest frame's
    std::uint64_t encoderFailures = 0;
    std::int64_t maximumMovieWork = 0;  // samples waiting on a take's queue, at most
    std::uint64_t replaced = 0;         // paced frames that gave way in the mailbox
  };
  Counters counters_;
};

}  // namespace zorvane
