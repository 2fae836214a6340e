/*
 * Builds the packets of the stream and refuses samples that do not fit its format. framePacket
 * copies the sample behind an empty header, walks the copy to validate it and find out whether it
 * is a keyframe, and writes the header last because that needs the answer. configurationPacket
 * gathers the size and the two parameter sets a decoder needs first.
 */
#include "stream/packet.h"

#include "platform/big_endian.h"
#include "media/h264.h"
#include "protocol/limits.h"

namespace zorvane {
namespace {

void writeHeader(std::uint8_t* out, std::uint8_t type, std::uint64_t frameID, bool keyframe, std::size_t payload) {
  // The length leaves out its own four bytes: type 1, id 8 and flag 1 make 10, so a payload of 100
  // gives 110 in a packet of 114 bytes.
  storeBigEndian(out, static_cast<std::uint32_t>(10 + payload));
  out[4] = type;
  storeBigEndian(out + 5, frameID);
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
  return walkedKeyframe(h264::walkNalUnits(units), "invalid encoded NAL header", "invalid encoded NAL size");
}

Encoded<FramePacket> framePacket(const EncodedSample& sample, std::uint64_t frameID) {
  if (!sample.dataReady()) return EncoderFailure::message("encoded sample has no bytes");
  const std::size_t length = sample.dataLength();
  // Five bytes are the least that hold a 4-byte length and one byte of NAL unit.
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
    // The stream promises 4-byte NAL lengths, so another prefix size is refused. The size limit
    // also keeps each set within its 16-bit length field.
    if (data == nullptr || size < 1 || size > kMaximumParameterSet || lengthSize != 4) {
      return EncoderFailure::status("H264 parameter set", 0);
    }
    sets[index] = std::span(data, size);
  }
  // Four 16-bit fields come first. Sets of 20 and 4 bytes make a payload of 8 + 24 = 32.
  Bytes payload(8);
  storeBigEndian(payload.data(), static_cast<std::uint16_t>(width));
  storeBigEndian(payload.data() + 2, static_cast<std::uint16_t>(height));
  storeBigEndian(payload.data() + 4, static_cast<std::uint16_t>(sets[0].size()));
  storeBigEndian(payload.data() + 6, static_cast<std::uint16_t>(sets[1].size()));
  payload.insert(payload.end(), sets[0].begin(), sets[0].end());
  payload.insert(payload.end(), sets[1].begin(), sets[1].end());
  // Id 0 belongs to no frame, and acknowledge refuses it.
  return std::make_shared<const Bytes>(packet(kConfigurationPacket, 0, false, payload));
}

}  // namespace zorvane
