#include "zorvane-view/preview_server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zorvane-view/preview_session.h"

namespace zorvane::client {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A new page starts on the newest keyframe and the frames after it, so it
// shows a picture at once instead of waiting for the next keyframe. Beyond
// this many frames since a keyframe the cache is let go.
constexpr std::size_t kMaximumCachedFrames = 600;

}  // namespace

class PreviewServer::Impl : public SessionHost, public std::enable_shared_from_this<Impl> {
 public:
  Impl() : acceptor_(context_), timer_(context_) {}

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

  std::uint16_t port() const { return port_; }
  std::size_t sessionCount() const { return sessionCount_; }

 private:
  void accept() {
    acceptor_.async_accept([weak = weak_from_this()](boost::system::error_code error, tcp::socket socket) {
      auto self = weak.lock();
      if (!self || error == net::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!error) {
        socket.set_option(tcp::no_delay(true), error);
        std::make_shared<HttpConnection>(std::move(socket), self)->start();
      }
      self->accept();
    });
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
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sessionCount_{0};
  // On the server's thread only:
  std::vector<std::weak_ptr<WebSocketSession>> sessions_;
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
std::size_t PreviewServer::sessionCount() const { return impl_->sessionCount(); }
void PreviewServer::publishPacket(const Packet& packet, const BridgeCounts& counts) {
  impl_->publishPacket(packet, counts);
}
void PreviewServer::publishEvent(const nlohmann::json& event) { impl_->publishEvent(event); }
void PreviewServer::publishEnd(const std::string& reason) { ending_ = reason; }

}  // namespace zorvane::client
