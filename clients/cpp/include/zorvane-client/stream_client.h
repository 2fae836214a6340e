// A stream client over plain POSIX sockets: connect, hello, read packets,
// acknowledge. Blocking calls, each bounded as a whole by its timeout (every
// poll gets what is left of it), so a test never hangs on a silent server or
// one that trickles bytes. One thread uses an object at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorvane-client/packet.h"

namespace zorvane::client {

using Milliseconds = std::chrono::milliseconds;

class StreamClient {
 public:
  StreamClient() = default;
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  StreamClient(StreamClient&& other) noexcept;
  StreamClient& operator=(StreamClient&& other) noexcept;

  // `host` is a numeric address or a name. A receive buffer size above 0 is
  // set before connecting, for clients that are meant to fall behind.
  bool connect(const std::string& host, std::uint16_t port, Milliseconds timeout = Milliseconds(5000),
               int receiveBufferBytes = 0);

  // The text and one line feed, in one send.
  bool sendLine(std::string_view text, Milliseconds timeout = Milliseconds(5000));
  // Exactly these bytes: for lines split over several sends, or malformed ones.
  bool sendRaw(std::span<const std::uint8_t> bytes, Milliseconds timeout = Milliseconds(5000));
  bool sendRaw(std::string_view bytes, Milliseconds timeout = Milliseconds(5000));

  bool hello(std::string_view token);  // {"token":...,"type":"hello"}
  bool ack(std::uint64_t frameID);     // {"frame_id":N,"type":"ack"}

  // Called with each line hello() and ack() sent (without its line feed), on
  // the sending thread, for a test that checks them against the protocol's
  // schemas. Lines sent with sendLine() or sendRaw() are not shown: those are
  // how tests send lines that are meant to be wrong.
  using LineObserver = void (*)(std::string_view line);
  static void observeProtocolLines(LineObserver observer);

  // The next whole packet. Absent on timeout, when the server closed the
  // connection (closedByPeer() is then true), or when the bytes do not frame
  // as packets (protocolError() is then true).
  std::optional<Packet> readPacket(Milliseconds timeout);

  // Waits for the server to close the connection, throwing away whatever it
  // still sends. True on end of stream or a reset; false on timeout.
  bool waitClosed(Milliseconds timeout);

  // Ends our sending side; the server sees the end of the stream.
  void shutdownWrite();
  void close();

  bool isConnected() const { return fd_ >= 0; }
  bool closedByPeer() const { return closedByPeer_; }
  bool protocolError() const { return parser_.failed(); }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }

 private:
  // Reads once what is available within the deadline into the parser; false
  // on timeout, end of stream or error.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closedByPeer_ = false;
  PacketParser parser_;
  std::string error_;
};

}  // namespace zorvane::client
