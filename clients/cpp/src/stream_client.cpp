/*
 * Runs a non-blocking TCP socket behind calls that block up to a timeout. Outgoing text gets a
 * newline and leaves through sendRaw; incoming bytes pass through fill into parser_, from which
 * readPacket takes whole packets. Each timeout becomes one deadline at the start of the call, so
 * retries share it instead of starting it afresh. A client must connect before it can send or
 * receive, and connecting again drops the old socket and its unread bytes.
 */
#include "zorvane-client/stream_client.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvane::client {
namespace {

// One observer for the whole process, not one per client; atomic so it can be swapped while
// another thread sends. Null means no observer.
std::atomic<StreamClient::LineObserver> protocolLineObserver{nullptr};

// The observer hears of a line only after all of it was handed to the socket, and gets it without
// the newline. Direct sendLine calls are not reported.
bool sendObserved(StreamClient& client, const std::string& line) {
  if (!client.sendLine(line)) return false;
  if (auto observer = protocolLineObserver.load()) observer(line);
  return true;
}

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// poll for one event until the deadline, repeating after signals.
int waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the deadline passed; negative means poll failed, with the reason still in errno.
    if (ready <= 0) return ready;
    // May hold POLLERR or POLLHUP without the requested event, so callers retry the socket call to
    // learn what happened.
    return entry.revents;
  }
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

StreamClient::~StreamClient() { close(); }

// Leaving -1 behind keeps the source's destructor from closing the descriptor that now belongs
// here.
StreamClient::StreamClient(StreamClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      closedByPeer_(other.closedByPeer_),
      parser_(std::move(other.parser_)),
      error_(std::move(other.error_)) {}

StreamClient& StreamClient::operator=(StreamClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    closedByPeer_ = other.closedByPeer_;
    parser_ = std::move(other.parser_);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool StreamClient::connect(const std::string& host, std::uint16_t port, Milliseconds timeout,
                           int receiveBufferBytes) {
  close();
  closedByPeer_ = false;
  // A partial packet from the previous connection must not be joined to the new stream.
  parser_ = PacketParser();
  // All candidate addresses share this deadline, so a slow first one leaves less time for the
  // rest.
  auto deadline = Clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int failure = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failure != 0) {
    error_ = std::string("resolve ") + host + ": " + ::gai_strerror(failure);
    return false;
  }
  for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      candidate->ai_protocol);
    if (fd < 0) {
      error_ = errnoText("socket");
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Set before connecting, since TCP agrees its window scaling during the handshake.
    if (receiveBufferBytes > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    bool connected = ::connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0;
    // A non-blocking connect normally finishes later. Writability only says that the attempt
    // ended; SO_ERROR says whether it succeeded.
    if (!connected && errno == EINPROGRESS) {
      int events = waitFor(fd, POLLOUT, deadline);
      int failure = 0;
      socklen_t length = sizeof failure;
      if (events > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0) {
        connected = true;
      } else {
        // Moves the real cause into errno for errnoText below: a refused connection makes poll
        // report an event and gives failure = ECONNREFUSED.
        errno = events == 0 ? ETIMEDOUT : (failure ? failure : errno);
      }
    }
    if (connected) {
      ::freeaddrinfo(found);
      fd_ = fd;
      // An earlier candidate may have left its failure text here.
      error_.clear();
      return true;
    }
    error_ = errnoText("connect");
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return false;
}

bool StreamClient::sendRaw(std::span<const std::uint8_t> bytes, Milliseconds timeout) {
  if (fd_ < 0) {
    error_ = "not connected";
    return false;
  }
  auto deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  // send may take only part of the bytes, so the loop resumes after what was taken. When it fails,
  // a first part may already have gone out.
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a server that already closed is an error here, not SIGPIPE.
    ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count >= 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = errnoText("send");
      return false;
    }
    int events = waitFor(fd_, POLLOUT, deadline);
    if (events == 0) {
      error_ = "send timed out";
      return false;
    }
    if (events < 0) {
      error_ = errnoText("poll");
      return false;
    }
  }
  return true;
}

bool StreamClient::sendRaw(std::string_view bytes, Milliseconds timeout) {
  return sendRaw(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), timeout);
}

bool StreamClient::sendLine(std::string_view text, Milliseconds timeout) {
  // Copied so that text and newline leave in one buffer.
  std::string line(text);
  line.push_back('\n');
  return sendRaw(std::string_view(line), timeout);
}

bool StreamClient::hello(std::string_view token) {
  // The token goes in as a JSON string; escape what JSON requires so that a
  // test can present any bytes.
  std::string line = "{\"token\":\"";
  for (char c : token) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the
    // control-character branch; as unsigned they pass through unchanged.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(c);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      line += escaped;
    } else {
      line.push_back(c);
    }
  }
  line += "\",\"type\":\"hello\"}";
  return sendObserved(*this, line);
}

bool StreamClient::ack(std::uint64_t frameID) {
  return sendObserved(*this, "{\"frame_id\":" + std::to_string(frameID) + ",\"type\":\"ack\"}");
}

void StreamClient::observeProtocolLines(LineObserver observer) { protocolLineObserver.store(observer); }

// Returns true as soon as one recv has added bytes, so the caller can try the parser before
// waiting again. It reads before it polls, so data already received is taken even when the
// deadline has passed.
bool StreamClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || closedByPeer_) return false;
  std::uint8_t buffer[65536];
  while (true) {
    ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count > 0) {
      parser_.append(std::span(buffer, static_cast<std::size_t>(count)));
      return true;
    }
    if (count == 0) {
      closedByPeer_ = true;
      error_ = "connection closed by the server";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) {
      // A reset counts as closed too, so waitClosed returns true for it.
      closedByPeer_ = true;
      error_ = "connection reset by the server";
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = errnoText("recv");
      return false;
    }
    int events = waitFor(fd_, POLLIN, deadline);
    if (events == 0) {
      error_ = "timed out";
      return false;
    }
    if (events < 0) {
      error_ = errnoText("poll");
      return false;
    }
  }
}

std::optional<Packet> StreamClient::readPacket(Milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Parsed before receiving, because one recv can bring several packets, and those buffered
    // before a close are still delivered.
    if (auto packet = parser_.next()) return packet;
    if (parser_.failed()) {
      error_ = "bytes do not frame as packets";
      return std::nullopt;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

bool StreamClient::waitClosed(Milliseconds timeout) {
  if (closedByPeer_) return true;
  if (fd_ < 0) return false;
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
    parser_ = PacketParser();  // discarded: only the end matters here
  }
  // fill also stops on a timeout or an error; this flag tells those from a real close.
  return closedByPeer_;
}

void StreamClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void StreamClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing. The parser and closedByPeer_ keep their state until the next
  // connect.
  fd_ = -1;
}

}  // namespace zorvane::client
