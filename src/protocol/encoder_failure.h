// The error value of the encoding and recording paths.
#pragma once

#include <cstdint>
#include <string>

#include "media/h264.h"
#include "platform/status.h"
#include "protocol/event_line.h"  // cutMessage

namespace zorvane {

class EncoderFailure {
 public:
  static EncoderFailure message(std::string text) { return EncoderFailure(std::move(text), false, 0); }
  static EncoderFailure status(std::string operation, std::int32_t code) {
    return EncoderFailure(std::move(operation), true, code);
  }
  static EncoderFailure status(std::string operation, Status failure) {
    return status(std::move(operation), failure.code);
  }

  // The message itself, or "<operation> failed (<status>)".
  std::string description() const;

 private:
  EncoderFailure(std::string text, bool isStatus, std::int32_t code)
      : text_(std::move(text)), isStatus_(isStatus), code_(code) {}
  std::string text_;
  bool isStatus_;
  std::int32_t code_;
};

// A value, or the failure that stopped it.
template <class T>
using Encoded = Result<T, EncoderFailure>;

// Whether a walked sample holds an IDR picture, or the failure of its walk in
// the words of the path that made it: a length prefix cut short is a bad
// header, one that runs past the end or is empty a bad size.
Encoded<bool> walkedKeyframe(const h264::NalWalk& walk, const char* badHeader, const char* badSize);

}  // namespace zorvane
