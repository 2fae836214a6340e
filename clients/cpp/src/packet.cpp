/*
 * Converts packets and configuration payloads to and from big-endian bytes. PacketParser collects
 * reads in append(), and next() cuts packets off at consumed_; call it until it returns nothing,
 * since one read can complete several. A bad length sets failed_ for good, because the start of
 * the next packet can then no longer be found.
 */
#include "zorvane-client/packet.h"

#include <algorithm>
#include <cstdio>

#include "zorvane-client/big_endian.h"

namespace zorvane::client {

std::optional<PacketHeader> parsePacketHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPacketHeaderBytes) return std::nullopt;
  PacketHeader header;
  header.length = static_cast<std::uint32_t>(readBigEndian(bytes, 0, 4));
  // The lower bound keeps payloadBytes() from wrapping below zero: a length of 10 is an empty
  // payload.
  if (header.length < 10 || header.length > kMaximumPacketLength) return std::nullopt;
  header.type = bytes[4];
  header.frameID = readBigEndian(bytes, 5, 8);
  header.keyframeByte = bytes[13];
  return header;
}

std::vector<std::uint8_t> packetBytes(const Packet& packet) {
  std::vector<std::uint8_t> out;
  out.reserve(kPacketHeaderBytes + packet.payload.size());
  // The length leaves out its own 4 bytes: a 100-byte payload gives 110 here and 114 bytes in all.
  appendBigEndian(out, 10 + packet.payload.size(), 4);
  out.push_back(packet.type);
  appendBigEndian(out, packet.frameID, 8);
  out.push_back(packet.keyframe ? 1 : 0);
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

void PacketParser::append(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  // Drop what was handed out before growing, so a long stream does not keep
  // every packet it ever carried.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Packet> PacketParser::next() {
  if (failed_) return std::nullopt;
  // A view into buffer_ that the next append() may invalidate, so the payload is copied out below.
  std::span<const std::uint8_t> pending(buffer_.data() + consumed_, buffer_.size() - consumed_);
  // Has to come before the parse: parsePacketHeader() also returns nothing for short input, and a
  // header split over two reads would then count as broken framing.
  if (pending.size() < kPacketHeaderBytes) return std::nullopt;
  auto header = parsePacketHeader(pending);
  if (!header) {
    failed_ = true;
    return std::nullopt;
  }
  std::size_t total = kPacketHeaderBytes + header->payloadBytes();
  // Nothing is consumed yet, so the header is simply parsed again when more bytes have arrived.
  if (pending.size() < total) return std::nullopt;
  Packet packet;
  packet.type = header->type;
  packet.frameID = header->frameID;
  packet.keyframe = header->keyframeByte != 0;
  packet.payload.assign(pending.begin() + kPacketHeaderBytes, pending.begin() + static_cast<std::ptrdiff_t>(total));
  consumed_ += total;
  return packet;
}

std::optional<StreamConfiguration> parseConfiguration(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8) return std::nullopt;
  StreamConfiguration configuration;
  configuration.width = static_cast<std::uint16_t>(readBigEndian(payload, 0, 2));
  configuration.height = static_cast<std::uint16_t>(readBigEndian(payload, 2, 2));
  std::size_t spsBytes = readBigEndian(payload, 4, 2);
  std::size_t ppsBytes = readBigEndian(payload, 6, 2);
  if (spsBytes < 1 || spsBytes > 4096 || ppsBytes < 1 || ppsBytes > 4096) return std::nullopt;
  // Sets of 20 and 5 bytes need exactly 33 bytes. This also keeps both subspans below in range.
  if (payload.size() != 8 + spsBytes + ppsBytes) return std::nullopt;
  auto sps = payload.subspan(8, spsBytes);
  auto pps = payload.subspan(8 + spsBytes, ppsBytes);
  configuration.sps.assign(sps.begin(), sps.end());
  configuration.pps.assign(pps.begin(), pps.end());
  return configuration;
}

// Sizes are not checked here; a set outside 1 to 4096 bytes gives a payload that
// parseConfiguration() refuses.
std::vector<std::uint8_t> configurationPayload(const StreamConfiguration& configuration) {
  std::vector<std::uint8_t> out;
  appendBigEndian(out, configuration.width, 2);
  appendBigEndian(out, configuration.height, 2);
  appendBigEndian(out, configuration.sps.size(), 2);
  appendBigEndian(out, configuration.pps.size(), 2);
  out.insert(out.end(), configuration.sps.begin(), configuration.sps.end());
  out.insert(out.end(), configuration.pps.begin(), configuration.pps.end());
  return out;
}

std::string describePacket(const Packet& packet) {
  // The longest text, with 20-digit numbers for frame and size, is 88 characters, so nothing is
  // cut off.
  char text[128];
  std::snprintf(text, sizeof text, "packet type %u frame %llu keyframe %d payload %zu bytes",
                static_cast<unsigned>(packet.type), static_cast<unsigned long long>(packet.frameID),
                packet.keyframe ? 1 : 0, packet.payload.size());
  return text;
}

}  // namespace zorvane::client
