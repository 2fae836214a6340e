#include "stream/packet.h"

#include "shell/limits.h"

namespace zorvane {
namespace {

void putBE(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

void writeHeader(std::uint8_t* out, std::uint8_t type, std::uint64_t frameID, bool keyframe, std::size_t payload) {
  putBE(out, 10 + payload, 4);
  out[4] = type;
  putBE(out + 5, frameID, 8);
  out[13] = keyframe ? 1 : 0;
}

constexpr std::size_t kMaximumFramePayload = kMaximumPacketBytes - 10;
constexpr std::size_t kMaximumParameterSet = 4096;

}  // namespace

Bytes packet(std::uint8_t type, std::uint64_t frameID, bool keyframe, std::span<const std::uint8_t> payload) {
  Bytes out(kPacketHeaderBytes + payload.size());
  writeHeader(out.data(), type, frameID, keyframe, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + kPacketHeaderBytes);
  return out;
}

Encoded<bool> walkStreamNalUnits(std::span<const std::uint8_t> units) {
  const std::size_t length = units.size();
  std::size_t offset = 0;
  bool keyframe = false;
  while (offset < length) {
    if (offset + 4 > length) return EncoderFailure::message("invalid encoded NAL header");
    const std::uint64_t unit = (std::uint64_t{units[offset]} << 24) | (std::uint64_t{units[offset + 1]} << 16) |
                               (std::uint64_t{units[offset + 2]} << 8) | units[offset + 3];
    if (unit == 0 || unit > length - (offset + 4)) return EncoderFailure::message("invalid encoded NAL size");
    if ((units[offset + 4] & 0x1F) == 5) keyframe = true;
    offset += 4 + unit;
  }
  return keyframe;
}

Encoded<FramePacket> framePacket(const EncodedSample& sample, std::uint64_t frameID) {
  if (!sample.dataReady()) return EncoderFailure::message("encoded sample has no bytes");
  const std::size_t length = sample.dataLength();
  if (length < 5 || length > kMaximumFramePayload) return EncoderFailure::message("encoded sample too large");
  auto bytes = std::make_shared<Bytes>(kPacketHeaderBytes + length);
  if (Status copied = sample.copyData(0, length, bytes->data() + kPacketHeaderBytes); !copied.ok()) {
    return EncoderFailure::status("encoded sample copy", copied);
  }
  auto keyframe = walkStreamNalUnits(std::span(*bytes).subspan(kPacketHeaderBytes));
  if (!keyframe.ok()) return keyframe.failure();
  writeHeader(bytes->data(), kFramePacket, frameID, keyframe.value(), length);
  return FramePacket{std::move(bytes), keyframe.value()};
}

Encoded<SharedBytes> configurationPacket(const EncodedSample& sample, int width, int height) {
  if (!sample.format) return EncoderFailure::message("missing H264 description");
  std::span<const std::uint8_t> sets[2];
  for (std::size_t index = 0; index < 2; ++index) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int lengthSize = 0;
    Status fetched = sample.format->parameterSet(index, &data, &size, &lengthSize);
    if (!fetched.ok()) return EncoderFailure::status("H264 parameter set", fetched);
    if (data == nullptr || size < 1 || size > kMaximumParameterSet || lengthSize != 4) {
      return EncoderFailure::status("H264 parameter set", 0);
    }
    sets[index] = std::span(data, size);
  }
  Bytes payload(8);
  putBE(payload.data(), static_cast<std::uint16_t>(width), 2);
  putBE(payload.data() + 2, static_cast<std::uint16_t>(height), 2);
  putBE(payload.data() + 4, sets[0].size(), 2);
  putBE(payload.data() + 6, sets[1].size(), 2);
  payload.insert(payload.end(), sets[0].begin(), sets[0].end());
  payload.insert(payload.end(), sets[1].begin(), sets[1].end());
  return std::make_shared<const Bytes>(packet(kConfigurationPacket, 0, false, payload));
}

}  // namespace zorvane
