/*
 * Turns frame payloads made of 4-byte big-endian lengths and NAL units into a byte stream with
 * start codes. splitLengthPrefixed() does the bounds checks, and the type queries and the frame
 * conversion build on its result. AnnexBWriter takes one packet at a time and refuses frames until
 * a configuration has come, so the parameter sets precede the first picture.
 */
#include "zorvane-client/annex_b.h"

#include "zorvane-client/big_endian.h"

namespace zorvane::client {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void appendUnit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

// The spans point into `payload` and live no longer than it does. An empty payload gives an empty
// list, not nullopt.
std::optional<std::vector<std::span<const std::uint8_t>>> splitLengthPrefixed(std::span<const std::uint8_t> payload) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t offset = 0;
  while (offset < payload.size()) {
    if (payload.size() - offset < 4) return std::nullopt;
    std::uint64_t length = readBigEndian(payload, offset, 4);
    offset += 4;
    // Compared with the bytes left: in a 10-byte payload a first length of 7 fails, as 6 remain
    // after the prefix. Refusing 0 also lets nalTypes() read unit[0].
    if (length == 0 || length > payload.size() - offset) return std::nullopt;
    units.push_back(payload.subspan(offset, length));
    offset += length;
  }
  return units;
}

std::optional<std::vector<int>> nalTypes(std::span<const std::uint8_t> payload) {
  auto units = splitLengthPrefixed(payload);
  if (!units) return std::nullopt;
  std::vector<int> types;
  for (auto unit : *units) types.push_back(nalType(unit[0]));
  return types;
}

// A malformed payload gives false, the same answer as a sound one without an IDR slice.
bool containsIdr(std::span<const std::uint8_t> payload) {
  auto types = nalTypes(payload);
  if (!types) return false;
  for (int type : *types) {
    if (type == kNalIdrSlice) return true;
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> annexBFromFrame(std::span<const std::uint8_t> payload) {
  auto units = splitLengthPrefixed(payload);
  if (!units) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());  // a start code takes the place of each length
  for (auto unit : *units) appendUnit(out, unit);
  return out;
}

std::vector<std::uint8_t> annexBFromConfiguration(const StreamConfiguration& configuration) {
  std::vector<std::uint8_t> out;
  appendUnit(out, configuration.sps);
  appendUnit(out, configuration.pps);
  return out;
}

// When this returns false, `out` and the stored configuration are as they were.
bool AnnexBWriter::append(const Packet& packet, std::vector<std::uint8_t>& out) {
  if (packet.type == kConfigurationPacket) {
    auto configuration = parseConfiguration(packet.payload);
    if (!configuration) return false;
    auto bytes = annexBFromConfiguration(*configuration);
    out.insert(out.end(), bytes.begin(), bytes.end());
    configuration_ = std::move(configuration);
    return true;
  }
  if (packet.type != kFramePacket || !configuration_) return false;
  auto bytes = annexBFromFrame(packet.payload);
  if (!bytes) return false;
  out.insert(out.end(), bytes->begin(), bytes->end());
  return true;
}

}  // namespace zorvane::client
