// One browser connection of the preview: HTTP requests until it asks for the
// WebSocket, then the WebSocket session that carries packets and figures.
// Everything here runs on the preview server's one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace zorvane::client {

class WebSocketSession;

// One of the server's few connection places, held by a connection for its
// life (by its HTTP side, then by its WebSocket); the place is free again
// when the slot goes.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::function<void()> release) : release_(std::move(release)) {}
  ~ConnectionSlot() {
    if (release_) release_();
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::function<void()> release_;
};

// The server side that sessions report to; held weakly, as the server may
// be gone when a late completion runs.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual void sessionOpened(const std::shared_ptr<WebSocketSession>& session) = 0;
  virtual void sessionClosed(const WebSocketSession* session) = 0;
  virtual std::size_t openSessions() const = 0;
  virtual std::uint16_t servedPort() const = 0;
  virtual const std::string& previewKey() const = 0;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(boost::asio::ip::tcp::socket socket, std::weak_ptr<SessionHost> host,
                 std::shared_ptr<ConnectionSlot> slot);
  void start();
  // Makes room for a newer connection: drops this one, unless it has
  // become a WebSocket (a page watching is never pushed out).
  void close();

 private:
  void read();
  void handle();
  void refuse(unsigned status, std::string body);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  std::shared_ptr<void> response_;  // the one in flight
  std::weak_ptr<SessionHost> host_;
  std::shared_ptr<ConnectionSlot> slot_;  // handed on to the WebSocket
  bool upgraded_ = false;
};

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::beast::tcp_stream stream, std::weak_ptr<SessionHost> host,
                   std::shared_ptr<ConnectionSlot> slot);
  void accept(boost::beast::http::request<boost::beast::http::string_body> request);

  // A frame message (a frame packet, behind its configuration packet when
  // `keyframe`). A page that is not keeping up loses what is queued and
  // starts again at the next keyframe, as the encoder does with us; a slow
  // page never holds up the stream.
  void sendFrame(const SharedBytes& message, bool keyframe);
  // Figures: only the newest unsent text matters.
  void sendText(const std::shared_ptr<const std::string>& text);
  // After what is queued of the figures (not of the frames).
  void close();

  std::uint64_t skippedFrames() const { return skippedFrames_; }

 private:
  struct Message {
    SharedBytes binary;
    std::shared_ptr<const std::string> text;
  };
  void read();
  void pump();
  void fail();

  boost::beast::websocket::stream<boost::beast::tcp_stream> socket_;
  boost::beast::flat_buffer buffer_;
  std::weak_ptr<SessionHost> host_;
  std::shared_ptr<ConnectionSlot> slot_;
  bool open_ = false;  // accepted, and not failed or closed since
  bool closing_ = false;
  bool closeSent_ = false;
  bool awaitingKeyframe_ = true;
  std::deque<Message> queue_;
  std::size_t queuedFrames_ = 0;
  std::optional<Message> inFlight_;  // keeps the bytes of the write in progress alive
  std::uint64_t skippedFrames_ = 0;
};

}  // namespace zorvane::client
