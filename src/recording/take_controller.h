// The take controller: the parent's recording commands, the current take's
// life (TakeState), the gate its statuses pass, its encoder and its
// recorder. Loop-only; the take's queue and encoder hand results back with
// posted tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/frame_converter.h"
#include "intake/raw_frame.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "recording/status_gate.h"
#include "recording/take_feeder.h"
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
  TakeController(EventLoop& loop, const Clock& clock, FrameConverter& converter, TakeEvents& events,
                 SessionMaker makeSession);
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
  void noteStreamMiss() { feeder_->noteStreamMiss(); }
  // Drains the take's encoder for an exit.
  void stop();
  void addStats(nlohmann::json& stats, bool diagnostics) const;

 private:
  void recordStart(const nlohmann::json& command);
  void recordStop(const nlohmann::json& command);
  // Ends the take with a "failed" status; false when it had ended already.
  bool fail(const std::string& message, const std::shared_ptr<MovieRecorder>& movie);
  // `take` is the serial of the take that reported: the gate is keyed on the
  // take itself, so a status of an earlier take with the same id is dropped.
  void statusGate(std::uint64_t take, nlohmann::json status);
  void move(TakeEvent event);
  void finishIfReady();

  EventLoop& loop_;
  const Clock& clock_;
  TakeEvents& events_;
  TakeState state_ = TakeState::kIdle;
  bool closed_ = false;  // a shutdown came: no take starts any more
  std::shared_ptr<MovieRecorder> movie_;
  std::optional<double> stopAt_;  // uptime seconds
  StatusGate gate_;
  std::uint64_t lastSerial_ = 0;  // serials only grow
  std::shared_ptr<TakeFeeder> feeder_;
};

}  // namespace zorvane
