#include "intake/admission.h"

namespace zorvane {

bool Admission::tryAdmit() {
  std::lock_guard guard(lock_);
  if (busy_) {
    ++dropped_;
    return false;
  }
  busy_ = true;
  return true;
}

void Admission::release() {
  std::lock_guard guard(lock_);
  busy_ = false;
}

void Admission::countDropped() {
  std::lock_guard guard(lock_);
  ++dropped_;
}

bool Admission::isBusy() {
  std::lock_guard guard(lock_);
  return busy_;
}

Admission::Snapshot Admission::snapshot() {
  std::lock_guard guard(lock_);
  return Snapshot{dropped_, busy_};
}

}  // namespace zorvane
