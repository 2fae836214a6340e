/*
 * Lends out parameter sets and copies out sample bytes; a refused request leaves the caller's
 * outputs untouched.
 */
#include "media/encoded_sample.h"

#include <cstring>

namespace zorvane {

Status FormatDescription::parameterSet(std::size_t index, const std::uint8_t** bytes, std::size_t* size,
                                       int* lengthSize) const {
  if (index >= parameterSets.size()) return Status{status_code::kOutOfRange};
  const auto& set = parameterSets[index];
  // Borrowed, not copied: the pointer is good only while this set lives unchanged.
  if (bytes) *bytes = set.data();
  if (size) *size = set.size();
  if (lengthSize) *lengthSize = nalLengthSize;
  return Status{};
}

Status EncodedSample::copyData(std::size_t offset, std::size_t length, std::uint8_t* destination) const {
  const std::size_t available = dataLength();
  // Written so that a huge offset or length cannot wrap around.
  if (offset > available || length > available - offset) return Status{status_code::kOutOfRange};
  // Past this line data is non-null: without it available is 0, so only a zero length gets here.
  if (length == 0) return Status{};
  if (destination == nullptr) return Status{status_code::kOutOfRange};
  std::memcpy(destination, data->data() + offset, length);
  return Status{};
}

}  // namespace zorvane
