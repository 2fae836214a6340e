// The take controller: the parent's recording commands and the takes' lives.
// At most two takes are alive: one finishing and one recording. Once a take
// has stopped (its record_stop came), the next may start at once, each with
// its own encoder (TakeFeeder), recorder, state (TakeState) and status gate;
// a frame goes to the take its capture time belongs to, so a stop at T and a
// start at T split the frames there. Loop-only; each take's queue and
// encoder hand results back with posted tasks.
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
  // A take takes frames now (recording, or stopped at a time still to come;
  // not failed).
  bool acceptsFrames() const;
  // A take exists, in any state: a shutdown waits for it.
  bool hasTake() const { return !takes_.empty(); }
  // Paces a frame for the take its capture time belongs to before anything
  // is made of it: true when that take wants it (else it is counted,
  // dropped or throttled there).
  bool wants(const RawFrame& frame);
  // Hands the frame `wants` last kept to its take's encoder: at once when
  // that is idle, else into its mailbox, where a newer frame replaces it.
  void offer(SharedFrame frame);
  // The process is ending: every take ends at `at` and is finished; no take
  // starts any more. False when there is none to finish.
  bool finishForShutdown(double at);
  // After each statistics report: the recording take's progress, and each
  // take's last status again unless that is progress.
  void report();
  // The stream lost a frame to its busy encoder: the takes' analysis yields.
  void noteStreamMiss();
  // Drains the takes' encoders for an exit.
  void stop();
  void addStats(nlohmann::json& stats, bool diagnostics) const;

 private:
  // One take, from its accepted start to its final status.
  struct Take {
    std::uint64_t serial = 0;
    std::shared_ptr<MovieRecorder> movie;
    std::shared_ptr<TakeFeeder> feeder;
    TakeState state = TakeState::kRecording;
    std::optional<double> stopAt;  // uptime seconds
    bool exactEnd = false;         // the stop named its time: the movie ends there
    // Stopped at a time still to come: frames captured before it are still
    // the take's, until one captured at or after it comes, or it passes.
    bool open = false;
    // Failed, its held pictures on their way into the file before it ends:
    // it takes no more frames.
    bool failing = false;
    StatusGate gate;
  };

  void recordStart(const nlohmann::json& command);
  void recordStop(const nlohmann::json& command);
  // The take with this serial; null once it has ended.
  Take* find(std::uint64_t serial);
  // Whether a start may come now: no take, or one that has stopped and
  // nothing else.
  bool mayStart() const;
  // Whether the take still takes frames captured at `capturedAt`.
  bool takesFrameAt(const Take& take, double capturedAt) const;
  // Ends `movie`'s take with a "failed" status; false when it had ended
  // already. `sessionSound`: its encoder may still let its held pictures out.
  bool fail(const std::string& message, const std::shared_ptr<MovieRecorder>& movie, bool sessionSound);
  // The take fails with `message`, once the pictures its encoder holds are
  // in its file where `drainFirst`: what reached it is kept.
  void failTake(Take& take, const std::string& message, bool drainFirst);
  // `take` is the serial of the take that reported: each take has its own
  // gate, so a status of an earlier take with the same id is dropped.
  void statusGate(std::uint64_t take, nlohmann::json status);
  void move(Take& take, TakeEvent event);
  // No more frames come for a stopped take: its end time has passed.
  void close(std::uint64_t serial);
  void finishIfReady(std::uint64_t serial);

  EventLoop& loop_;
  const Clock& clock_;
  FrameConverter& converter_;
  TakeEvents& events_;
  const SessionMaker makeSession_;
  bool closed_ = false;  // a shutdown came: no take starts any more
  // Oldest first; at most two, and only the newest may still be recording.
  std::vector<std::unique_ptr<Take>> takes_;
  std::uint64_t routed_ = 0;  // the take `wants` kept the last frame for
  // The final status of the take that ended last, repeated after each
  // statistics report until another take starts.
  std::optional<nlohmann::json> ended_;
  std::uint64_t lastSerial_ = 0;  // serials only grow
  TakeFeeder::Shared feeding_;
};

}  // namespace zorvane
