// One encoded H.264 picture and the parameter sets it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/status.h"

namespace zorvane {

struct FormatDescription {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::vector<std::uint8_t>> parameterSets;  // [0] SPS, [1] PPS: raw NAL units
  int nalLengthSize = 4;

  // Set `index` and the length-prefix size of the samples; -EINVAL-like
  // status_code::kOutOfRange when there is no such set.
  Status parameterSet(std::size_t index, const std::uint8_t** bytes, std::size_t* size, int* lengthSize) const;
};

struct EncodedSample {
  // NAL units, each after its 4-byte big-endian length. Shared, immutable.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::shared_ptr<const FormatDescription> format;
  std::int64_t presentationValue = 0;  // presentation time = value / timescale
  // When it is decoded, in the same units: earlier than its presentation
  // when the encoder reorders pictures (B-frames), the same otherwise.
  std::int64_t decodeValue = 0;
  std::int32_t timescale = 0;
  bool keyframe = false;               // the encoder made an IDR picture

  bool dataReady() const { return data != nullptr; }
  std::size_t dataLength() const { return data ? data->size() : 0; }
  // Copies [offset, offset + length) into destination.
  Status copyData(std::size_t offset, std::size_t length, std::uint8_t* destination) const;
};

}  // namespace zorvane
