// The one-frame-in-flight rule: the reader admits a frame only while no
// other is inside the encoders, and counts the ones it turns away. Shared by
// the reader thread and the state loop; the lock is held only inside these
// methods, for a few field accesses, never across a call.
#pragma once

#include <cstdint>
#include <mutex>

namespace zorvane {

class Admission {
 public:
  struct Snapshot {
    std::uint64_t dropped = 0;
    bool busy = false;
  };

  // Takes the slot, or counts the frame as dropped when it is taken.
  bool tryAdmit();
  // Frees the slot for the next frame.
  void release();
  // A frame admitted but needed by nobody counts as dropped too.
  void countDropped();
  bool isBusy();
  Snapshot snapshot();

 private:
  std::mutex lock_;
  bool busy_ = false;         // guarded by lock_
  std::uint64_t dropped_ = 0;  // guarded by lock_
};

}  // namespace zorvane
