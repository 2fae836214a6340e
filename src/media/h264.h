// H.264 facts the layers share: NAL unit types (ITU-T H.264, table 7-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvane::h264 {

constexpr std::uint8_t kNalTypeMask = 0x1f;
constexpr std::uint8_t kNalSlice = 1;
constexpr std::uint8_t kNalIdrSlice = 5;
constexpr std::uint8_t kNalSei = 6;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kNalAccessUnitDelimiter = 9;
constexpr std::uint8_t kNalFiller = 12;

constexpr std::uint8_t nalType(std::uint8_t header) { return header & kNalTypeMask; }

// The payload of a NAL unit after its header byte, with the emulation
// prevention bytes (00 00 03) taken out, so that its bits can be read.
std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> nal);

// Encoded pictures here are NAL units each behind a 4-byte big-endian
// length, with nothing between or after them.
constexpr std::size_t kNalLengthBytes = 4;

struct NalWalk {
  enum class Fault { kNone, kTruncatedLength, kBadLength };
  Fault fault = Fault::kNone;
  bool idr = false;  // one of the units is an IDR slice
};

// Walks the units over all of `units`: a length that does not fit, or one
// of zero or past the end, is a fault.
NalWalk walkNalUnits(std::span<const std::uint8_t> units);

// Whether `units` can be a picture as an encoder stores it: walkNalUnits
// finds no fault, and every unit has its forbidden bit clear, a type other
// than 0 and a last byte other than 0, and holds none of 00 00 00, 00 00 01
// and 00 00 02, which emulation prevention rules out inside a unit (H.264
// 7.4.1). Damage that keeps the lengths right, such as a page of zeros
// inside a large picture, shows here; a strict decoder refuses all of it.
bool isWellFormedPicture(std::span<const std::uint8_t> units);

}  // namespace zorvane::h264
