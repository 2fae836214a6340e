// Every byte the server sends on a stream connection: 14-byte big-endian
// header (length = 10 + payload, type, frame id, keyframe), then the payload.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/encoder_failure.h"
#include "media/encoded_sample.h"

namespace zorvane {

constexpr std::uint8_t kConfigurationPacket = 1;
constexpr std::uint8_t kFramePacket = 2;
constexpr std::size_t kPacketHeaderBytes = 14;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

Bytes packet(std::uint8_t type, std::uint64_t frameID, bool keyframe, std::span<const std::uint8_t> payload);

// Walks length-prefixed NAL units (4-byte big-endian lengths) and tells
// whether one of them is an IDR slice.
Encoded<bool> walkStreamNalUnits(std::span<const std::uint8_t> units);

struct FramePacket {
  SharedBytes bytes;  // the whole type-2 packet
  bool keyframe = false;
};

// The sample's bytes, validated unit by unit, as a frame packet: the one copy
// out of the sample goes straight behind the packet header.
Encoded<FramePacket> framePacket(const EncodedSample& sample, std::uint64_t frameID);

// The type-1 packet: stream size, then parameter sets 0 and 1 of the sample's
// format description.
Encoded<SharedBytes> configurationPacket(const EncodedSample& sample, int width, int height);

}  // namespace zorvane
