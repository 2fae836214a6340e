// From the stream's length-prefixed samples to Annex B, the form ffplay,
// ffmpeg and libavcodec's h264 parser read from a plain file or pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane-client/packet.h"

namespace zorvane::client {

// H.264 nal_unit_type values the tools and tests look for.
constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalAccessUnitDelimiter = 9;

inline int nalType(std::uint8_t headerByte) { return headerByte & 0x1F; }

// The NAL units of a frame payload (4-byte big-endian length, then the unit),
// as views into it. Absent when a length is 0, runs past the end, or fewer
// than 4 bytes are left over for a length: the server's own validity rule.
std::optional<std::vector<std::span<const std::uint8_t>>> splitLengthPrefixed(std::span<const std::uint8_t> payload);

// nal_unit_type of each unit, in order; absent as above.
std::optional<std::vector<int>> nalTypes(std::span<const std::uint8_t> payload);

// True when some unit is an IDR slice: what the keyframe flag must say.
bool containsIdr(std::span<const std::uint8_t> payload);

// Each unit behind a 00 00 00 01 start code. Absent when the payload is not
// validly length-prefixed.
std::optional<std::vector<std::uint8_t>> annexBFromFrame(std::span<const std::uint8_t> payload);

// SPS then PPS, each behind a start code.
std::vector<std::uint8_t> annexBFromConfiguration(const StreamConfiguration& configuration);

// Turns received packets into one Annex B stream: parameter sets where a
// configuration packet came (always right before a keyframe), then the
// frames' units.
class AnnexBWriter {
 public:
  // Appends the packet's bytes to `out`; false when the packet is malformed
  // (the stream then should not be trusted any further).
  bool append(const Packet& packet, std::vector<std::uint8_t>& out);
  const std::optional<StreamConfiguration>& configuration() const { return configuration_; }

 private:
  std::optional<StreamConfiguration> configuration_;
};

}  // namespace zorvane::client
