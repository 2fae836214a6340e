// The reader of standard input: one thread of its own blocking in read(2),
// which validates each record, hands each frame over through the admission
// (newest wins) and everything else to its sink on the state loop. The pixel buffers it reads into are
// its own and come back to it when the last holder of a frame lets go.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "intake/admission.h"
#include "intake/frame_pool.h"
#include "intake/frame_sink.h"
#include "platform/clock.h"
#include "platform/event_loop.h"

namespace zorvane {

class FrameReader {
 public:
  static constexpr int kStandardInput = 0;

  // With a pool, frames may also be announced in its slots; without one an
  // announcement is an invalid frame header. `clock` stamps each frame's
  // capture time, on the reader's thread. `input` is standard input but in
  // tests; it is not closed here.
  FrameReader(EventLoop& loop, const Clock& clock, std::shared_ptr<FramePool> pool = nullptr,
              int input = kStandardInput);

  // Starts the thread; it reads until the input ends or fails, and is never
  // joined (it may be blocked in read when the process exits). The thread
  // reaches the sink only through posted tasks that find it gone or alive.
  void start(std::weak_ptr<FrameSink> sink);
  // Loop, after onFramesWaiting: the newest frame read, if the loop has not
  // taken it yet.
  std::optional<RawFrame> takeFrame();
  // Loop: a frame that no encoder took counts as dropped too.
  void countDropped();
  // Loop: "dropped_raw".
  void addStats(nlohmann::json& stats);

 private:
  EventLoop& loop_;
  const Clock& clock_;
  const int input_;
  // Shared with the reader's thread, behind its own lock.
  std::shared_ptr<Admission> admission_;
  std::shared_ptr<FramePool> pool_;
};

}  // namespace zorvane
