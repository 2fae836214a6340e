#include "platform/tcp.h"

#include <asio/buffer.hpp>
#include <asio/completion_condition.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <utility>

namespace zorvane {

namespace {

using Tcp = asio::ip::tcp;

constexpr int kListenBacklog = 64;
// How long the listener waits before accepting again after a failed accept.
// Out of descriptors, the connection stays queued and the socket stays
// readable, so retrying at once would only spin the loop.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

asio::io_context& contextOf(EventLoop& loop) { return *static_cast<asio::io_context*>(loop.nativeContext()); }

Status statusFrom(const asio::error_code& error) {
  if (!error) return Status{};
  if (error == asio::error::operation_aborted) return Status::fromErrno(ECANCELED);
  if (error.category() == asio::system_category()) return Status::fromErrno(error.value());
  return Status::fromErrno(EIO);
}

// Everything an operation in flight needs, shared with its completion so that
// the TcpConnection may go away while a read or a send is pending.
struct ConnectionCore {
  ConnectionCore(EventLoop& loop, Tcp::socket socket) : loop(loop), socket(std::move(socket)) {}

  EventLoop& loop;
  Tcp::socket socket;
  TcpConnection::StateHandler stateHandler;
  bool cancelled = false;
  bool failureReported = false;
  // Reads and sends whose completion has not run yet. A read or a send is
  // a series of socket operations: one cut by cancel() between two of them
  // completes only when its next one fails, after the others.
  int pending = 0;
  bool cancelReportDue = false;  // cancel() waits for the pending ones
};

void closeSocket(ConnectionCore& core) {
  asio::error_code ignored;
  core.socket.close(ignored);
}

void postCancelledReport(const std::shared_ptr<ConnectionCore>& core) {
  core->loop.post([core] {
    if (!core->stateHandler) return;
    auto handler = core->stateHandler;  // it may clear itself
    handler(ConnectionState::kCancelled, Status{});
  });
}

// Called as a read's or a send's completion begins: once cancelled, the
// state report goes behind the last of them.
void operationDone(const std::shared_ptr<ConnectionCore>& core) {
  if (--core->pending > 0 || !core->cancelReportDue) return;
  core->cancelReportDue = false;
  postCancelledReport(core);
}

// The first hard read or write error puts the connection in the failed state;
// the operation's own handler runs first, the state report comes after it.
void reportFailure(const std::shared_ptr<ConnectionCore>& core, Status status) {
  if (core->cancelled || core->failureReported) return;
  core->failureReported = true;
  core->loop.post([core, status] {
    if (core->cancelled || !core->stateHandler) return;
    auto handler = core->stateHandler;  // it may clear itself
    handler(ConnectionState::kFailed, status);
  });
}

}  // namespace

struct TcpConnection::Impl {
  Impl(EventLoop& loop, Tcp::socket socket) : core(std::make_shared<ConnectionCore>(loop, std::move(socket))) {}
  std::shared_ptr<ConnectionCore> core;
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpConnection::~TcpConnection() {
  // Pending operations still complete, with -ECANCELED; nobody is left to
  // hear about the state.
  auto& core = *impl_->core;
  core.stateHandler = nullptr;
  if (core.cancelled) return;
  core.cancelled = true;
  closeSocket(core);
}

void TcpConnection::setStateHandler(StateHandler handler) {
  assert(impl_->core->loop.isCurrent());
  impl_->core->stateHandler = std::move(handler);
}

void TcpConnection::start() {
  assert(impl_->core->loop.isCurrent());
  // The socket came connected from the listener; there is nothing to set up.
}

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
  const auto& core = impl_->core;
  assert(core->loop.isCurrent());
  if (!handler) handler = [](std::span<const std::uint8_t>, bool, Status) {};
  if (core->cancelled) {
    core->loop.post([handler = std::move(handler)] { handler({}, false, Status::fromErrno(ECANCELED)); });
    return;
  }
  minimum = std::max<std::size_t>(minimum, 1);
  maximum = std::max(maximum, minimum);
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(maximum);
  ++core->pending;
  asio::async_read(core->socket, asio::buffer(*buffer), asio::transfer_at_least(minimum),
                   [core, buffer, handler = std::move(handler)](const asio::error_code& error, std::size_t length) {
                     operationDone(core);
                     // Bytes that arrived just before cancel() are of no use to anyone.
                     if (core->cancelled) {
                       handler({}, false, Status::fromErrno(ECANCELED));
                       return;
                     }
                     const std::span<const std::uint8_t> bytes(buffer->data(), length);
                     if (error == asio::error::eof) {
                       handler(bytes, true, Status{});
                       return;
                     }
                     const Status status = statusFrom(error);
                     if (!status.ok()) reportFailure(core, status);
                     handler(bytes, false, status);
                   });
}

void TcpConnection::send(std::shared_ptr<const std::vector<std::uint8_t>> message, SendCompletion completion) {
  const auto& core = impl_->core;
  assert(core->loop.isCurrent());
  if (!completion) completion = [](Status) {};
  if (core->cancelled) {
    core->loop.post([completion = std::move(completion)] { completion(Status::fromErrno(ECANCELED)); });
    return;
  }
  if (!message) message = std::make_shared<const std::vector<std::uint8_t>>();
  // The completion holds the message: the socket reads from it until the end.
  ++core->pending;
  asio::async_write(core->socket, asio::buffer(*message),
                    [core, message, completion = std::move(completion)](const asio::error_code& error, std::size_t) {
                      operationDone(core);
                      // Cut by cancel(), also between two of its writes,
                      // where the next one finds the socket closed.
                      if (core->cancelled) return completion(Status::fromErrno(ECANCELED));
                      const Status status = statusFrom(error);
                      if (!status.ok()) reportFailure(core, status);
                      completion(status);
                    });
}

void TcpConnection::cancel() {
  const auto& core = impl_->core;
  assert(core->loop.isCurrent());
  if (core->cancelled) return;
  core->cancelled = true;
  // Closing completes the pending operations with operation_aborted; the
  // report follows the last of their completions.
  closeSocket(*core);
  if (!core->stateHandler) return;
  if (core->pending > 0) {
    core->cancelReportDue = true;
    return;
  }
  postCancelledReport(core);
}

// ---------------------------------------------------------------------------

namespace {

struct ListenerCore {
  ListenerCore(EventLoop& loop, std::string host, std::uint16_t port)
      : loop(loop),
        host(std::move(host)),
        port(port),
        resolver(contextOf(loop)),
        acceptor(contextOf(loop)),
        retryTimer(contextOf(loop)) {}

  EventLoop& loop;
  std::string host;
  std::uint16_t port;
  Tcp::resolver resolver;
  Tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  TcpListener::ConnectionHandler connectionHandler;
  TcpListener::StateHandler stateHandler;
  std::optional<std::uint16_t> boundPort;
  bool started = false;
  bool cancelled = false;
};

void reportListenerState(const std::shared_ptr<ListenerCore>& core, ListenerState state, Status status) {
  if (core->cancelled || !core->stateHandler) return;
  auto handler = core->stateHandler;  // it may cancel the listener
  handler(state, status);
}

Status openAcceptor(ListenerCore& core, const Tcp::endpoint& endpoint) {
  asio::error_code error;
  core.acceptor.open(endpoint.protocol(), error);
  // Lets a restarted process take its port back while old connections of the
  // previous one linger in TIME_WAIT; a live listener still refuses us.
  if (!error) core.acceptor.set_option(Tcp::acceptor::reuse_address(true), error);
  if (!error) core.acceptor.bind(endpoint, error);
  if (!error) core.acceptor.listen(kListenBacklog, error);
  Tcp::endpoint local;
  if (!error) local = core.acceptor.local_endpoint(error);
  if (error) {
    asio::error_code ignored;
    core.acceptor.close(ignored);
    return statusFrom(error);
  }
  core.boundPort = local.port();
  return Status{};
}

void acceptNext(const std::shared_ptr<ListenerCore>& core) {
  core->acceptor.async_accept([core](const asio::error_code& error, Tcp::socket socket) {
    if (core->cancelled) return;
    if (error) {
      // Every accept error is about one connection or about resources that
      // come back (EMFILE, ENFILE, ENOBUFS): keep listening, a little later.
      core->retryTimer.expires_after(kAcceptRetryDelay);
      core->retryTimer.async_wait([core](const asio::error_code& timerError) {
        if (timerError || core->cancelled) return;
        acceptNext(core);
      });
      return;
    }
    asio::error_code ignored;
    socket.set_option(Tcp::no_delay(true), ignored);
    auto connection =
        std::make_shared<TcpConnection>(std::make_unique<TcpConnection::Impl>(core->loop, std::move(socket)));
    acceptNext(core);
    if (!core->connectionHandler) return;
    auto handler = core->connectionHandler;  // it may cancel the listener
    handler(std::move(connection));
  });
}

void onResolved(const std::shared_ptr<ListenerCore>& core, const asio::error_code& error,
                const Tcp::resolver::results_type& results) {
  if (core->cancelled) return;
  if (error) {
    // getaddrinfo's own codes have no errno; only EAI_SYSTEM carries one.
    const Status status =
        error.category() == asio::system_category() ? statusFrom(error) : Status{status_code::kResolveFailed};
    reportListenerState(core, ListenerState::kFailed, status);
    return;
  }
  // A name may stand for several addresses (localhost: ::1 and 127.0.0.1);
  // the first one that binds is the listener's, and a failure reports why the
  // first one did not.
  Status firstFailure{status_code::kResolveFailed};
  bool tried = false;
  for (const auto& entry : results) {
    const Status status = openAcceptor(*core, entry.endpoint());
    if (status.ok()) {
      reportListenerState(core, ListenerState::kReady, Status{});
      if (!core->cancelled) acceptNext(core);
      return;
    }
    if (!tried) firstFailure = status;
    tried = true;
  }
  reportListenerState(core, ListenerState::kFailed, firstFailure);
}

}  // namespace

struct TcpListener::Impl {
  Impl(EventLoop& loop, std::string host, std::uint16_t port)
      : core(std::make_shared<ListenerCore>(loop, std::move(host), port)) {}
  std::shared_ptr<ListenerCore> core;
};

Result<std::shared_ptr<TcpListener>> TcpListener::create(EventLoop& loop, std::string host, std::uint16_t port) {
  // The address family is known only once the host is resolved in start();
  // what can be checked now is that the process can still make a socket.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0 && (errno == EMFILE || errno == ENFILE)) return Status::fromErrno(errno);
  if (probe >= 0) ::close(probe);
  return std::make_shared<TcpListener>(std::make_unique<Impl>(loop, std::move(host), port));
}

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() { cancel(); }

void TcpListener::setNewConnectionHandler(ConnectionHandler handler) {
  impl_->core->connectionHandler = std::move(handler);
}

void TcpListener::setStateHandler(StateHandler handler) { impl_->core->stateHandler = std::move(handler); }

void TcpListener::start() {
  const auto& core = impl_->core;
  assert(core->loop.isCurrent());
  if (core->started || core->cancelled) return;
  core->started = true;
  core->resolver.async_resolve(core->host, std::to_string(core->port), Tcp::resolver::numeric_service,
                               [core](const asio::error_code& error, const Tcp::resolver::results_type& results) {
                                 onResolved(core, error, results);
                               });
}

std::optional<std::uint16_t> TcpListener::port() const { return impl_->core->boundPort; }

void TcpListener::cancel() {
  const auto& core = impl_->core;
  if (core->cancelled) return;
  core->cancelled = true;
  core->resolver.cancel();
  core->retryTimer.cancel();
  asio::error_code ignored;
  core->acceptor.close(ignored);
  core->connectionHandler = nullptr;
  core->stateHandler = nullptr;
}

}  // namespace zorvane
