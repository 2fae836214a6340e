#include "zorvane-view/preview_session.h"

#include <chrono>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "zorvane-view/preview_http.h"

namespace zorvane::client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// A second of frames at 30 fps: a page further behind than that is better
// off starting again at the next keyframe than watching the past.
constexpr std::size_t kMaximumQueuedFrames = 30;

// The page sends nothing but control frames; a message larger than this is
// not from our page, and is refused (close code 1009) before it is read.
constexpr std::size_t kMaximumMessageBytes = 4096;

// A GET has no body, and a browser's headers fit in a few kilobytes.
constexpr std::uint32_t kMaximumHeaderBytes = 16 * 1024;
constexpr std::uint64_t kMaximumBodyBytes = 4096;

// A browser that opened a connection and said nothing is dropped after
// this; the connection cap pushes out the oldest such connection sooner.
constexpr auto kRequestTimeout = std::chrono::seconds(15);

std::string_view plain(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, std::weak_ptr<SessionHost> host,
                               std::shared_ptr<ConnectionSlot> slot)
    : stream_(std::move(socket)), host_(std::move(host)), slot_(std::move(slot)) {}

void HttpConnection::start() { read(); }

void HttpConnection::close() {
  if (upgraded_ || !slot_) return;
  slot_.reset();
  beast::error_code ignored;
  stream_.socket().close(ignored);  // the read or write in progress ends aborted
}

void HttpConnection::read() {
  if (!slot_) return;
  parser_.emplace();
  parser_->header_limit(kMaximumHeaderBytes);
  parser_->body_limit(kMaximumBodyBytes);
  stream_.expires_after(kRequestTimeout);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    if (error) return;  // closed, timed out, too large or not HTTP: nothing to answer
    self->request_ = self->parser_->release();
    self->handle();
  });
}

void HttpConnection::refuse(unsigned status, std::string body) {
  auto response =
      std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), request_.version());
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  response->body() = std::move(body);
  response->prepare_payload();
  response->keep_alive(false);
  response_ = response;
  http::async_write(stream_, *response, [self = shared_from_this()](beast::error_code, std::size_t) {
    beast::error_code ignored;
    self->stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  });
}

void HttpConnection::handle() {
  auto host = host_.lock();
  if (!host || !slot_) return;
  std::uint16_t port = host->servedPort();
  std::vector<std::string_view> hosts;
  for (auto [field, end] = request_.equal_range(http::field::host); field != end; ++field) {
    hosts.push_back(plain(field->value()));
  }
  if (unsigned status = hostRefusal(hosts, port); status == 400) {
    return refuse(400, "more than one Host header\n");
  } else if (status != 0) {
    return refuse(status, "this page is served as 127.0.0.1 or localhost only\n");
  }
  if (!carriesKey(plain(request_.target()), host->previewKey())) {
    return refuse(403, "this page needs its key: open the address zorvane-view --serve printed\n");
  }
  if (websocket::is_upgrade(request_) && targetPath(plain(request_.target())) == kStreamTarget &&
      isOwnOrigin(plain(request_[http::field::origin]), port)) {
    stream_.expires_never();  // the WebSocket keeps its own timeouts
    upgraded_ = true;
    auto session = std::make_shared<WebSocketSession>(std::move(stream_), host_, std::move(slot_));
    session->accept(std::move(request_));
    return;
  }
  PreviewResponse answer = previewResponse(plain(request_.method_string()), plain(request_.target()),
                                           host->openSessions(), host->previewKey());
  if (websocket::is_upgrade(request_)) answer = {403, "text/plain; charset=utf-8", "not our page\n"};
  auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status),
                                                                      request_.version());
  response->set(http::field::content_type, answer.contentType);
  // The figures change every second; nothing here should come from a cache.
  response->set(http::field::cache_control, "no-store");
  // The address holds the key: it goes to no other site.
  response->set("Referrer-Policy", "no-referrer");
  response->body() = std::move(answer.body);
  response->prepare_payload();
  if (request_.method() == http::verb::head) response->body().clear();
  response->keep_alive(request_.keep_alive());
  response_ = response;
  http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
    if (error) return;
    if (!response->keep_alive()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      return;
    }
    self->read();
  });
}

WebSocketSession::WebSocketSession(beast::tcp_stream stream, std::weak_ptr<SessionHost> host,
                                   std::shared_ptr<ConnectionSlot> slot)
    : socket_(std::move(stream)), host_(std::move(host)), slot_(std::move(slot)) {}

void WebSocketSession::accept(http::request<http::string_body> request) {
  socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Past it Beast fails the read and closes with 1009, message too big.
  socket_.read_message_max(kMaximumMessageBytes);
  socket_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
    if (error) return;
    auto host = self->host_.lock();
    if (!host) return;
    self->open_ = true;
    host->sessionOpened(self);
    self->read();
    self->pump();
  });
}

void WebSocketSession::read() {
  // The page sends nothing we use; reading keeps pings and the closing
  // handshake going, and tells us when it went away.
  socket_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    if (error) return self->fail();
    self->buffer_.clear();
    self->read();
  });
}

void WebSocketSession::sendFrame(const SharedBytes& message, bool keyframe) {
  if (!open_ || closing_) return;
  if (awaitingKeyframe_ && !keyframe) {
    ++skippedFrames_;
    return;
  }
  if (queuedFrames_ >= kMaximumQueuedFrames) {
    std::erase_if(queue_, [](const Message& queued) { return queued.binary != nullptr; });
    skippedFrames_ += queuedFrames_;
    queuedFrames_ = 0;
    awaitingKeyframe_ = true;
    if (!keyframe) {
      ++skippedFrames_;
      return;
    }
  }
  awaitingKeyframe_ = false;
  queue_.push_back({message, nullptr});
  ++queuedFrames_;
  pump();
}

void WebSocketSession::sendText(const std::shared_ptr<const std::string>& text) {
  if (!open_ || closing_) return;
  for (auto& queued : queue_) {
    if (queued.text) {
      queued.text = text;
      return;
    }
  }
  queue_.push_back({nullptr, text});
  pump();
}

void WebSocketSession::pump() {
  if (!open_ || inFlight_) return;
  if (queue_.empty()) {
    // Beast allows one write at a time, and the closing handshake is one.
    if (closing_ && !closeSent_) {
      closeSent_ = true;
      socket_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {
        self->fail();
      });
    }
    return;
  }
  inFlight_ = std::move(queue_.front());
  queue_.pop_front();
  if (inFlight_->binary) --queuedFrames_;
  socket_.binary(inFlight_->binary != nullptr);
  boost::asio::const_buffer bytes = inFlight_->binary ? boost::asio::buffer(*inFlight_->binary)
                                                      : boost::asio::buffer(*inFlight_->text);
  socket_.async_write(bytes, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->inFlight_.reset();
    if (error) return self->fail();
    self->pump();
  });
}

void WebSocketSession::close() {
  if (!open_ || closing_) return;
  closing_ = true;
  // What is still to say (the last figures) goes first, the frames do not.
  std::erase_if(queue_, [](const Message& queued) { return queued.binary != nullptr; });
  queuedFrames_ = 0;
  pump();
}

void WebSocketSession::fail() {
  if (!open_) return;
  open_ = false;
  queue_.clear();
  slot_.reset();
  if (auto host = host_.lock()) host->sessionClosed(this);
}

}  // namespace zorvane::client
