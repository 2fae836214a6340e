// Failures as values. Every platform call that can fail returns a Status or a
// Result; the integer is the one event texts print, so it keeps the library's
// own code: 0 is success, a negative errno for a system call, or one of the
// named codes below for encoder and writer faults.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <exception>
#include <new>
#include <system_error>
#include <utility>
#include <variant>

namespace zorvane {

struct [[nodiscard]] Status {
  std::int32_t code = 0;
  bool ok() const { return code == 0; }
  static Status fromErrno(int error) { return Status{-error}; }
};

// Named codes of our own, far from any errno.
namespace status_code {
constexpr std::int32_t kEncoderParameters = -30001;   // x264 refused a parameter or the profile
constexpr std::int32_t kEncoderOpen = -30002;         // x264_encoder_open failed
constexpr std::int32_t kEncoderThread = -30003;       // the worker thread could not start
constexpr std::int32_t kEncoderInvalidated = -30004;  // the session was invalidated
constexpr std::int32_t kEncoderNotPrepared = -30005;  // encode before prepareToEncodeFrames
constexpr std::int32_t kEncodeFailed = -30006;        // x264_encoder_encode returned an error
constexpr std::int32_t kBadBuffer = -30007;           // a picture with nothing to draw it
constexpr std::int32_t kPoolExhausted = -30010;       // the session has its most pictures in flight
constexpr std::int32_t kConversionFailed = -30011;    // libyuv refused an image
constexpr std::int32_t kOutOfRange = -30012;          // a copy or index outside the data
constexpr std::int32_t kWriterFailed = -30020;        // the movie writer could not go on
constexpr std::int32_t kWriterNotWriting = -30021;    // the writer is finished, cancelled or failed
constexpr std::int32_t kResolveFailed = -30030;       // the listener host did not resolve
constexpr std::int32_t kResourceFailed = -30040;      // a library threw something other than a system error
}  // namespace status_code

// What a library throws when the process reaches one of its limits, as the
// errno it stands for: memory (ENOMEM), threads (EAGAIN), descriptors ...
inline Status exceptionStatus(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return Status{-ENOMEM};
  if (auto* system = dynamic_cast<const std::system_error*>(&error); system && system->code().value() > 0) {
    return Status{-system->code().value()};
  }
  return Status{status_code::kResourceFailed};
}

// A value, or the reason there is none: a platform Status here, the
// encode paths' EncoderFailure above this layer. The one result type.
template <class T, class Failure = Status>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Failure failure) : state_(std::move(failure)) {
    if constexpr (std::is_same_v<Failure, Status>) assert(!std::get<Failure>(state_).ok());
  }
  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const Failure& failure() const { return std::get<Failure>(state_); }
  Status status() const
    requires std::is_same_v<Failure, Status>
  {
    return ok() ? Status{} : std::get<Status>(state_);
  }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace zorvane
