// The server's side of a stream connection as a client sees it: 14-byte
// packet headers, the configuration payload, and the framing of a byte stream
// into packets. Pure functions and values, so tests reach them without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvane::client {

constexpr std::uint8_t kConfigurationPacket = 1;
constexpr std::uint8_t kFramePacket = 2;
constexpr std::size_t kPacketHeaderBytes = 14;
// The server never sends a packet above 2 MiB; a length field beyond it means
// we lost the framing, not that a big frame is coming.
constexpr std::uint32_t kMaximumPacketLength = 2097152;

struct Packet {
  std::uint8_t type = 0;
  std::uint64_t frameID = 0;
  bool keyframe = false;
  std::vector<std::uint8_t> payload;
};

// What the header says: `length` counts type, frameID and keyframe (10 bytes)
// plus the payload. `keyframeByte` is kept raw so tests can see a value other
// than 0 or 1.
struct PacketHeader {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint64_t frameID = 0;
  std::uint8_t keyframeByte = 0;
  std::size_t payloadBytes() const { return length - 10; }
};

// Absent when fewer than 14 bytes are given or the length is below 10 or
// above kMaximumPacketLength.
std::optional<PacketHeader> parsePacketHeader(std::span<const std::uint8_t> bytes);

// The bytes the server would send for this packet; tests use it to build
// input for the parser, and to compare with what arrived.
std::vector<std::uint8_t> packetBytes(const Packet& packet);

// Cuts a received byte stream into packets. Feed it whatever a read returned;
// take whole packets out as they complete.
class PacketParser {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The next complete packet, if one is buffered. Once the framing is broken
  // (a bad length) it stays broken: failed() is true and nothing more comes out.
  std::optional<Packet> next();
  bool failed() const { return failed_; }
  std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;  // bytes of buffer_ already handed out
  bool failed_ = false;
};

// The payload of a configuration packet (type 1).
struct StreamConfiguration {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> sps;  // raw NAL units, header byte first
  std::vector<std::uint8_t> pps;
};

// Absent unless the payload holds exactly the 8-byte header and both sets,
// each 1 to 4096 bytes, and nothing after them.
std::optional<StreamConfiguration> parseConfiguration(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> configurationPayload(const StreamConfiguration& configuration);

std::string describePacket(const Packet& packet);

}  // namespace zorvane::client
