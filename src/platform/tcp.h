// Plain TCP (no TLS, TCP_NODELAY) on the state loop. Every handler given here
// is called on the loop the object was made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/status.h"

namespace zorvane {

enum class ConnectionState { kFailed, kCancelled };

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  using StateHandler = std::function<void(ConnectionState, Status)>;
  // bytes may be empty when isComplete or error is set. error is not ok when
  // the read failed (-ECANCELED after cancel()).
  using ReceiveHandler = std::function<void(std::span<const std::uint8_t> bytes, bool isComplete, Status error)>;
  using SendCompletion = std::function<void(Status error)>;

  struct Impl;
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  ~TcpConnection();

  // An empty handler clears it. kCancelled is reported (posted) after cancel().
  void setStateHandler(StateHandler handler);
  void start();
  // One read of at least `minimum` and at most `maximum` bytes, or the end of
  // the stream, or an error.
  void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler);
  // The whole message; the completion runs once, when the socket has taken
  // every byte or the error that stopped it.
  void send(std::shared_ptr<const std::vector<std::uint8_t>> message, SendCompletion completion);
  // Closes the socket; pending reads and sends complete with -ECANCELED.
  void cancel();

 private:
  std::unique_ptr<Impl> impl_;
};

enum class ListenerState { kReady, kFailed };

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  using StateHandler = std::function<void(ListenerState, Status)>;
  using ConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

  // Fails only when no socket can be made at all; binding happens in start().
  static Result<std::shared_ptr<TcpListener>> create(EventLoop& loop, std::string host, std::uint16_t port);
  ~TcpListener();

  void setNewConnectionHandler(ConnectionHandler handler);
  void setStateHandler(StateHandler handler);
  // Resolves the host (a name is allowed), binds exactly host:port, listens,
  // then reports kReady or kFailed with the reason. Accepted connections are
  // handed over unstarted.
  void start();
  // The bound port once ready.
  std::optional<std::uint16_t> port() const;
  void cancel();

  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane
