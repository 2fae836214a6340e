#include "zorvane-view/preview_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zorvane-view/preview_http.h"
#include "zorvane-view/preview_session.h"

namespace zorvane::client {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A new page starts on the newest keyframe and the frames after it, so it
// shows a picture at once instead of waiting for the next keyframe. Beyond
// this many frames since a keyframe the cache is let go.
constexpr std::size_t kMaximumCachedFrames = 600;

// A page takes a connection for its WebSocket and briefly one or two more
// for the page and its script: this is a few people watching. Each costs a
// descriptor and buffers, so a local process opening connections without
// end must not take them all.
constexpr std::size_t kMaximumConnections = 8;

// Out of descriptors (or memory), accept fails at once, again and again,
// while the connection waits in the backlog: retrying at once would spin a
// core. Wait, longer each time, until an accept succeeds.
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(10);
constexpr auto kLongestAcceptBackoff = std::chrono::milliseconds(1000);

bool isShortage(const boost::system::error_code& error) {
  return error == boost::system::errc::too_many_files_open ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == boost::system::errc::no_buffer_space || error == boost::system::errc::not_enough_memory;
}

}  // namespace

class PreviewServer::Impl : public SessionHost, public std::enable_shared_from_this<Impl> {
 public:
  Impl() : acceptor_(context_), timer_(context_), acceptTimer_(context_), key_(makePreviewKey()) {}

  bool bind(std::uint16_t port, std::string& error) {
    boost::system::error_code code;
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol(), code);
    if (!code) acceptor_.set_option(net::socket_base::reuse_address(true), code);
    if (!code) acceptor_.bind(endpoint, code);
    if (!code) acceptor_.listen(net::socket_base::max_listen_connections, code);
    if (code) {
      error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + code.message();
      return false;
    }
    port_ = acceptor_.local_endpoint().port();
    return true;
  }

  void run() {
    accept();
    tick();
    thread_ = std::thread([this] { context_.run(); });
  }

  void stop(const std::string& reason) {
    net::post(context_, [this, reason] {
      ended_ = true;
      auto text = std::make_shared<const std::string>(nlohmann::json{{"type", "ended"}, {"reason", reason}}.dump());
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      timer_.cancel();
      acceptTimer_.cancel();
      for (auto& weak : std::vector(sessions_)) {
        if (auto session = weak.lock()) {
          session->sendText(text);
          session->close();
        }
      }
    });
    // Time for the pages to get the reason and the closing handshake.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline && sessionCount_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void publishPacket(const Packet& packet, const BridgeCounts& counts) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(packetBytes(packet));
    net::post(context_, [this, bytes = std::move(bytes), type = packet.type, keyframe = packet.keyframe, counts] {
      counts_.frames = counts.frames;
      counts_.resyncs = counts.resyncs;
      if (type == kConfigurationPacket) {
        configuration_ = bytes;
        return;
      }
      SharedBytes message = bytes;
      if (keyframe && configuration_) {
        auto joined = std::make_shared<std::vector<std::uint8_t>>(*configuration_);
        joined->insert(joined->end(), bytes->begin(), bytes->end());
        message = std::move(joined);
        configuration_.reset();
        cache_.clear();
      }
      if (keyframe || !cache_.empty()) cache_.push_back(message);
      if (cache_.size() > kMaximumCachedFrames) cache_.clear();
      for (auto& weak : sessions_) {
        if (auto session = weak.lock()) session->sendFrame(message, keyframe);
      }
    });
  }

  void publishEvent(const nlohmann::json& event) {
    net::post(context_, [this, event] {
      counts_.events = true;
      if (figures_.take(event)) broadcastFigures();
    });
  }

  // SessionHost, on the server's thread.
  void sessionOpened(const std::shared_ptr<WebSocketSession>& session) override {
    if (ended_) return session->close();
    sessions_.push_back(session);
    sessionCount_ = sessions_.size();
    broadcastFigures();
    for (std::size_t i = 0; i < cache_.size(); ++i) session->sendFrame(cache_[i], i == 0);
  }
  void sessionClosed(const WebSocketSession* session) override {
    std::erase_if(sessions_, [&](const std::weak_ptr<WebSocketSession>& weak) {
      auto held = weak.lock();
      return !held || held.get() == session;
    });
    sessionCount_ = sessions_.size();
    if (!ended_) broadcastFigures();
  }
  std::size_t openSessions() const override { return sessionCount_; }
  std::uint16_t servedPort() const override { return port_; }
  const std::string& previewKey() const override { return key_; }

  std::uint16_t port() const { return port_; }
  std::size_t sessionCount() const { return sessionCount_; }

 private:
  void accept() {
    acceptor_.async_accept([weak = weak_from_this()](boost::system::error_code error, tcp::socket socket) {
      auto self = weak.lock();
      if (!self || error == net::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (error && isShortage(error)) return self->acceptLater();
      self->acceptBackoff_ = std::chrono::milliseconds(0);
      if (!error) self->admit(std::move(socket));
      self->accept();
    });
  }

  void acceptLater() {
    acceptBackoff_ = std::clamp(acceptBackoff_ * 2, kFirstAcceptBackoff, kLongestAcceptBackoff);
    acceptTimer_.expires_after(acceptBackoff_);
    acceptTimer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
      auto self = weak.lock();
      if (!self || error || !self->acceptor_.is_open()) return;
      self->accept();
    });
  }

  // A new connection takes a free place, or the place of the oldest one
  // still in HTTP (which has not shown it is a page watching: it may be
  // one that connected and says nothing). When every place is a WebSocket,
  // the newcomer is closed.
  void admit(tcp::socket socket) {
    std::erase_if(pending_, [](const std::weak_ptr<HttpConnection>& weak) { return weak.expired(); });
    while (connections_ >= kMaximumConnections && !pending_.empty()) {
      if (auto oldest = pending_.front().lock()) oldest->close();
      pending_.pop_front();
    }
    if (connections_ >= kMaximumConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    ++connections_;
    auto slot = std::make_shared<ConnectionSlot>([weak = weak_from_this()] {
      if (auto self = weak.lock()) --self->connections_;
    });
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<HttpConnection>(std::move(socket), weak_from_this(), std::move(slot));
    pending_.push_back(connection);
    connection->start();
  }

  // Once a second: the frame counts move with every packet, and a page
  // should see them even while no event comes.
  void tick() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
      auto self = weak.lock();
      if (!self || error || self->ended_) return;
      self->broadcastFigures();
      self->tick();
    });
  }

  void broadcastFigures() {
    BridgeCounts counts = counts_;
    counts.sessions = sessions_.size();
    auto text = std::make_shared<const std::string>(figures_.snapshot(counts).dump());
    for (auto& weak : sessions_) {
      if (auto session = weak.lock()) session->sendText(text);
    }
  }

  net::io_context context_;
  tcp::acceptor acceptor_;
  net::steady_timer timer_;
  net::steady_timer acceptTimer_;
  std::chrono::milliseconds acceptBackoff_{0};
  const std::string key_;  // made once per run, printed in the page's address
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sessionCount_{0};
  // On the server's thread only:
  std::vector<std::weak_ptr<WebSocketSession>> sessions_;
  std::size_t connections_ = 0;                     // places held (HTTP or WebSocket)
  std::deque<std::weak_ptr<HttpConnection>> pending_;  // oldest first; upgraded ones are let go
  SharedBytes configuration_;        // the parameter sets for the keyframe that follows them
  std::vector<SharedBytes> cache_;   // the newest keyframe message and the frames after it
  PreviewFigures figures_;
  BridgeCounts counts_;
  bool ended_ = false;
  std::thread thread_;
};

std::unique_ptr<PreviewServer> PreviewServer::start(std::uint16_t port, std::string& error) {
  auto impl = std::make_shared<Impl>();
  if (!impl->bind(port, error)) return nullptr;
  impl->run();
  return std::unique_ptr<PreviewServer>(new PreviewServer(std::move(impl)));
}

PreviewServer::PreviewServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PreviewServer::~PreviewServer() { impl_->stop(ending_); }

std::uint16_t PreviewServer::port() const { return impl_->port(); }
std::string PreviewServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port()) + "/?key=" + impl_->previewKey();
}
std::size_t PreviewServer::sessionCount() const { return impl_->sessionCount(); }
void PreviewServer::publishPacket(const Packet& packet, const BridgeCounts& counts) {
  impl_->publishPacket(packet, counts);
}
void PreviewServer::publishEvent(const nlohmann::json& event) { impl_->publishEvent(event); }
void PreviewServer::publishEnd(const std::string& reason) { ending_ = reason; }

}  // namespace zorvane::client
