// H.264 facts the layers share: NAL unit types (ITU-T H.264, table 7-1).
#pragma once

#include <cstdint>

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

}  // namespace zorvane::h264
