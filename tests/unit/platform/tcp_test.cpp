#include "platform/tcp.h"

// The platform library is built with these; the test must see the same Asio.
#define ASIO_STANDALONE
#define ASIO_NO_DEPRECATED
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/loop_thread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorvane {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr std::size_t kReadSize = 4097;

using test::LoopThread;


// What handlers on the loop report to the test thread.
template <class T>
class Inbox {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    arrived_.notify_all();
  }

  // The item at `index` once it has arrived, or nothing after the limit.
  std::optional<T> waitFor(std::size_t index, Clock::duration limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return items_.size() > index; })) return std::nullopt;
    // A copy, so the item stays put and later indexes do not move; an Accepted left here goes on
    // holding its connection.
    return items_[index];
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Moves an item that has arrived out, leaving an empty one in its place.
  T take(std::size_t index) {
    std::lock_guard lock(mutex_);
    // at() throws for an item that has not arrived, so waitFor() must have succeeded first. For an
    // Accepted the exchange hands over the inbox's own reference, which a copy would leave behind.
    return std::exchange(items_.at(index), T{});
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<T> items_;
};

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, so a number is
// closed once; a second close could hit a new socket that was given the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in loopbackAddress(const char* address, std::uint16_t port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  inet_pton(AF_INET, address, &endpoint.sin_addr);
  return endpoint;
}

// 0 on success, else the errno of connect().
int connectSocket(const Fd& socket, const sockaddr* address, socklen_t length) {
  return ::connect(socket.get(), address, length) == 0 ? 0 : errno;
}

Fd connectLoopback(std::uint16_t port, int* error = nullptr) {
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = loopbackAddress("127.0.0.1", port);
  const int result = connectSocket(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (error) *error = result;
  if (result != 0) client.reset();
  return client;
}

Fd connectByName(const char* host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) return Fd();
  Fd client;
  // A name may stand for several addresses, for localhost often an IPv6 and an IPv4 one, and the
  // listener need not be on the first. Candidates that fail close as they go out of scope.
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    Fd candidate(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
    if (candidate.get() >= 0 && connectSocket(candidate, entry->ai_addr, entry->ai_addrlen) == 0) {
      client = std::move(candidate);
      break;
    }
  }
  freeaddrinfo(found);
  return client;
}

bool writeAll(const Fd& socket, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would by default end the whole test process.
    const ssize_t written = ::send(socket.get(), bytes, size, MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads until the end of the stream; stops at `limit` bytes.
std::vector<std::uint8_t> readToEnd(const Fd& socket, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(1 << 16);
  // The limit is tested between reads, so the result can exceed it by nearly a chunk: with a limit
  // of 1, one recv() may still bring 65536 bytes.
  while (bytes.size() < limit) {
    const ssize_t got = ::recv(socket.get(), chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  return bytes;
}

struct Accepted {
  std::shared_ptr<TcpConnection> connection;
  bool onLoop;
};

struct ListenerReport {
  ListenerState state;
  Status status;
};

struct Received {
  std::vector<std::uint8_t> bytes;
  bool isComplete;
  Status error;
  bool onLoop;
};

// One completion or state report of a connection, in the order they came.
struct ConnectionEvent {
  enum Kind { kReceive, kSend, kState } kind;
  Status status;
  std::optional<ConnectionState> state;
  bool onLoop;
};

// Issues reads until the end of the stream or an error, reporting each one.
void receiveToEnd(EventLoop& loop, std::weak_ptr<TcpConnection> weak, std::shared_ptr<Inbox<Received>> inbox) {
  // The closure below holds only the weak pointer, so this chain does not itself keep the
  // connection alive; once the connection is gone, the chain just stops.
  auto connection = weak.lock();
  if (!connection) return;
  connection->receive(1, kReadSize,
                      [&loop, weak, inbox](std::span<const std::uint8_t> bytes, bool isComplete, Status error) {
                        inbox->push({{bytes.begin(), bytes.end()}, isComplete, error, loop.isCurrent()});
                        if (!isComplete && error.ok()) receiveToEnd(loop, weak, inbox);
                      });
}

// index * 7 alone repeats every 256 bytes, which would hide swapped 4096-byte blocks. The added
// block number tells neighbours apart: byte 0 is 0, byte 4096 is (28672 + 1) modulo 256 = 1.
std::shared_ptr<const std::vector<std::uint8_t>> patternMessage(std::size_t size) {
  auto message = std::make_shared<std::vector<std::uint8_t>>(size);
  for (std::size_t index = 0; index < size; ++index)
    (*message)[index] = static_cast<std::uint8_t>(index * 7 + index / 4096);
  return message;
}

// Handlers capture the inboxes as shared pointers rather than the fixture, so one that runs late
// still has somewhere to report.
class TcpTest : public testing::Test {
 protected:
  // Nothing of the platform may be touched once the loop thread is gone, so
  // everything a test creates lives in members, released after this.
  void TearDown() override { loop_.stop(); }

  EventLoop& loop() { return loop_.loop(); }

  // Creates and starts the listener; the first state it reports.
  std::optional<ListenerReport> listen(const std::string& host, std::uint16_t port) {
    loop_.call([&] {
      auto created = TcpListener::create(loop(), host, port);
      ASSERT_TRUE(created.ok()) << created.status().code;
      listener_ = created.value();
      // Both handlers are in place before start(), so neither the first report nor an early
      // connection can be missed.
      listener_->setStateHandler([reports = listenerReports_](ListenerState state, Status status) {
        reports->push({state, status});
      });
      listener_->setNewConnectionHandler([accepted = accepted_, &loop = loop()](std::shared_ptr<TcpConnection> c) {
        accepted->push({std::move(c), loop.isCurrent()});
      });
      listener_->start();
    });
    // Index 0 is the first report since the fixture was made, so a test can use listen() only
    // once.
    return listenerReports_->waitFor(0);
  }

  // Port 0 lets the kernel pick a free port, so test runs side by side do not collide. A failure
  // is recorded and gives 0, which callers can test for; ASSERT cannot be used in a function that
  // returns a value.
  std::uint16_t listenOnLoopback() {
    const auto report = listen("127.0.0.1", 0);
    EXPECT_TRUE(report && report->state == ListenerState::kReady);
    return boundPort().value_or(0);
  }

  std::optional<std::uint16_t> boundPort() {
    std::optional<std::uint16_t> port;
    loop_.call([&] { port = listener_->port(); });
    return port;
  }

  // A client connected to an accepted, started connection that reports its
  // state and completions to events_.
  std::pair<Fd, std::shared_ptr<TcpConnection>> connectedPair() {
    const std::uint16_t port = listenOnLoopback();
    Fd client = connectLoopback(port);
    EXPECT_GE(client.get(), 0);
    auto accepted = accepted_->waitFor(0);
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) return {std::move(client), nullptr};
    // The inbox keeps its own reference, so the connection outlives the test body and goes with
    // the fixture, after the loop has stopped.
    auto connection = accepted->connection;
    loop_.call([&] {
      connection->setStateHandler([events = events_, &loop = loop()](ConnectionState state, Status status) {
        events->push({ConnectionEvent::kState, status, state, loop.isCurrent()});
      });
      connection->start();
    });
    return {std::move(client), connection};
  }

  // To be called on the loop, as its callers do. The bytes are dropped: these tests ask only when
  // the read completes and with what status.
  void receiveOnce(const std::shared_ptr<TcpConnection>& connection) {
    connection->receive(1, kReadSize,
                        [events = events_, &loop = loop()](std::span<const std::uint8_t>, bool, Status error) {
                          events->push({ConnectionEvent::kReceive, error, std::nullopt, loop.isCurrent()});
                        });
  }

  void send(const std::shared_ptr<TcpConnection>& connection,
            std::shared_ptr<const std::vector<std::uint8_t>> message) {
    connection->send(std::move(message), [events = events_, &loop = loop()](Status error) {
      events->push({ConnectionEvent::kSend, error, std::nullopt, loop.isCurrent()});
    });
  }

  // Declared first and so destroyed last: the listener, and connections still in the inbox, may
  // refer to the loop when they are released.
  LoopThread loop_;
  std::shared_ptr<Inbox<ListenerReport>> listenerReports_ = std::make_shared<Inbox<ListenerReport>>();
  std::shared_ptr<Inbox<Accepted>> accepted_ = std::make_shared<Inbox<Accepted>>();
  std::shared_ptr<Inbox<ConnectionEvent>> events_ = std::make_shared<Inbox<ConnectionEvent>>();
  std::shared_ptr<TcpListener> listener_;
};

TEST_F(TcpTest, ListenerReportsReadyWithItsPortAndHandsOverConnectionsOnTheLoop) {
  const auto report = listen("127.0.0.1", 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->state, ListenerState::kReady);
  EXPECT_TRUE(report->status.ok());
  const auto port = boundPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);

  const Fd first = connectLoopback(*port);
  const Fd second = connectLoopback(*port);
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  for (std::size_t index = 0; index < 2; ++index) {
    const auto accepted = accepted_->waitFor(index);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_NE(accepted->connection, nullptr);
    EXPECT_TRUE(accepted->onLoop);
  }
}

TEST_F(TcpTest, ListenerBindsOnlyTheGivenAddress) {
  const std::uint16_t port = listenOnLoopback();
  ASSERT_NE(port, 0);
  // Another loopback address keeps the same port free unless the listener
  // took the wildcard address.
  Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = loopbackAddress("127.0.0.2", port);
  EXPECT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << strerror(errno);
}

TEST_F(TcpTest, ListenerResolvesAHostName) {
  const auto report = listen("localhost", 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->state, ListenerState::kReady);
  const auto port = boundPort();
  ASSERT_TRUE(port.has_value());
  const Fd client = connectByName("localhost", *port);
  ASSERT_GE(client.get(), 0);
  EXPECT_TRUE(accepted_->waitFor(0).has_value());
}

TEST_F(TcpTest, CancelledListenerRefusesConnectionsAndReportsNothing) {
  const std::uint16_t port = listenOnLoopback();
  ASSERT_NE(port, 0);
  loop_.call([&] { listener_->cancel(); });
  int error = 0;
  const Fd client = connectLoopback(port, &error);
  EXPECT_LT(client.get(), 0);
  EXPECT_EQ(error, ECONNREFUSED);
  // An empty round trip gives anything cancel() had queued on the loop its turn before the counts
  // are read. The one listener report is the kReady from listen().
  loop_.call([] {});
  EXPECT_EQ(accepted_->size(), 0u);
  EXPECT_EQ(listenerReports_->size(), 1u);
}

struct ListenFailureCase {
  const char* name;
  const char* host;
  bool portTaken;  // listen on a port another socket already listens on
  int error;
};

const ListenFailureCase kListenFailureCases[] = {
    {"portAlreadyInUse", "127.0.0.1", true, EADDRINUSE},
    {"addressOfNoLocalInterface", "192.0.2.1", false, EADDRNOTAVAIL},
};

class TcpListenFailureTest : public TcpTest, public testing::WithParamInterface<ListenFailureCase> {};

// With this Linux setting on, bind() accepts addresses that no interface has, and the expected
// EADDRNOTAVAIL would not come. A file that cannot be opened counts as off.
bool nonLocalBindAllowed() {
  std::FILE* setting = std::fopen("/proc/sys/net/ipv4/ip_nonlocal_bind", "r");
  if (!setting) return false;
  const int value = std::fgetc(setting);
  std::fclose(setting);
  return value == '1';
}

TEST_P(TcpListenFailureTest, ReportsFailedWithTheReason) {
  if (!GetParam().portTaken && nonLocalBindAllowed()) GTEST_SKIP() << "this host lets any address be bound";
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::uint16_t port = 0;
  if (GetParam().portTaken) {
    // The kernel picks the port and getsockname() tells which. `taken` stays open until the test
    // ends, so the port is still occupied when the listener tries it.
    auto address = loopbackAddress("127.0.0.1", 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  const auto report = listen(GetParam().host, port);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->state, ListenerState::kFailed);
  EXPECT_EQ(report->status.code, -GetParam().error);
  EXPECT_FALSE(boundPort().has_value());
}

INSTANTIATE_TEST_SUITE_P(All, TcpListenFailureTest, testing::ValuesIn(kListenFailureCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(TcpTest, ListenerKeepsAcceptingAfterRunningOutOfDescriptors) {
  const std::uint16_t port = listenOnLoopback();
  ASSERT_NE(port, 0);
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(client.get(), 0);

  // One timer through the loop first: the loop's timer path then runs with
  // no descriptor free as it did with some (the sanitizers check a type the
  // first time they see it, and that check needs a pipe).
  std::promise<void> warmed;
  loop_.call([&] { loop().postAfter(milliseconds(1), [&] { warmed.set_value(); }); });
  ASSERT_EQ(warmed.get_future().wait_for(kWaitLimit), std::future_status::ready);

  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  std::vector<Fd> fillers;
  {
    // Few descriptors, all taken: accept() fails with EMFILE.
    rlimit few = original;
    few.rlim_cur = std::min<rlim_t>(original.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    for (;;) {
      const int fd = ::dup(client.get());
      if (fd < 0) break;
      fillers.emplace_back(fd);
    }
    const auto address = loopbackAddress("127.0.0.1", port);
    EXPECT_EQ(connectSocket(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // Half a second on the loop's own timer, which it serves between retries.
    std::promise<void> passed;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    loop_.call([&] { loop().postAfter(milliseconds(500), [&] { passed.set_value(); }); });
    ASSERT_EQ(passed.get_future().wait_for(kWaitLimit), std::future_status::ready);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& usage) {
      return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    // A loop retrying accept at once would burn the whole half second.
    EXPECT_LT(cpu(after) - cpu(before), milliseconds(250));
    EXPECT_EQ(accepted_->size(), 0u);

    fillers.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  }
  EXPECT_TRUE(accepted_->waitFor(0).has_value());
}

TEST_F(TcpTest, ReceiveDeliversTheBytesInOrderThenTheEnd) {
  auto [client, connection] = connectedPair();
  ASSERT_NE(connection, nullptr);
  auto received = std::make_shared<Inbox<Received>>();
  loop_.call([&] { receiveToEnd(loop(), connection, received); });
  const std::string text = "hello, stream";
  ASSERT_TRUE(writeAll(client, text.data(), 5));
  // The rest goes once the first part has been read: two reads at least.
  ASSERT_TRUE(received->waitFor(0).has_value());
  ASSERT_TRUE(writeAll(client, text.data() + 5, text.size() - 5));
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);

  std::string bytes;
  for (std::size_t index = 0;; ++index) {
    const auto read = received->waitFor(index);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->onLoop);
    ASSERT_TRUE(read->error.ok()) << read->error.code;
    bytes.append(read->bytes.begin(), read->bytes.end());
    if (read->isComplete) {
      EXPECT_TRUE(read->bytes.empty());
      break;
    }
    EXPECT_FALSE(read->bytes.empty());
  }
  EXPECT_EQ(bytes, text);
  EXPECT_EQ(events_->size(), 0u) << "the end of the stream is no failure";
}

TEST_F(TcpTest, SendOfALargeMessageDeliversEveryByteAndCompletesOnce) {
  auto [client, connection] = connectedPair();
  ASSERT_NE(connection, nullptr);
  constexpr std::size_t kSize = 8 << 20;
  const auto message = patternMessage(kSize);
  auto reader = std::async(std::launch::async, [&client = client] { return readToEnd(client, kSize); });
  loop_.call([&] { send(connection, message); });
  ASSERT_EQ(reader.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(reader.get() == *message);

  const auto completion = events_->waitFor(0);
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(completion->kind, ConnectionEvent::kSend);
  EXPECT_TRUE(completion->status.ok()) << completion->status.code;
  EXPECT_TRUE(completion->onLoop);
  // A failure's state report is posted before the completion runs, so once
  // the loop has run what was queued behind the completion, anything else
  // the send caused has come.
  loop_.call([] {});
  EXPECT_EQ(events_->size(), 1u);
}

TEST_F(TcpTest, CancelCompletesPendingOperationsThenReportsCancelled) {
  auto [client, connection] = connectedPair();
  ASSERT_NE(connection, nullptr);
  // Far more than the socket buffers on both sides hold: with the client
  // never reading, the send cannot finish.
  constexpr std::size_t kSize = 64 << 20;
  loop_.call([&] {
    receiveOnce(connection);
    send(connection, patternMessage(kSize));
  });
  // Once bytes reach the client the send is under way; the loop then runs
  // what is ready, and the send cannot complete.
  pollfd arrived{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, static_cast<int>(milliseconds(kWaitLimit).count())), 1);
  loop_.call([] {});
  EXPECT_EQ(events_->size(), 0u) << "nothing completes while the peer neither sends nor reads";

  loop_.call([&] { connection->cancel(); });
  std::vector<ConnectionEvent> events;
  for (std::size_t index = 0; index < 3; ++index) {
    auto event = events_->waitFor(index);
    ASSERT_TRUE(event.has_value()) << "event " << index;
    EXPECT_TRUE(event->onLoop);
    events.push_back(*event);
  }
  EXPECT_EQ(events[0].status.code, -ECANCELED);
  EXPECT_EQ(events[1].status.code, -ECANCELED);
  EXPECT_NE(events[0].kind, events[1].kind);
  EXPECT_NE(events[0].kind, ConnectionEvent::kState);
  EXPECT_NE(events[1].kind, ConnectionEvent::kState);
  EXPECT_EQ(events[2].kind, ConnectionEvent::kState);
  EXPECT_EQ(events[2].state, ConnectionState::kCancelled);

  // Operations asked for after cancel() fail the same way.
  loop_.call([&] { receiveOnce(connection); });
  const auto late = events_->waitFor(3);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->kind, ConnectionEvent::kReceive);
  EXPECT_EQ(late->status.code, -ECANCELED);
  loop_.call([] {});
  EXPECT_EQ(events_->size(), 4u);
  // The client gets what the socket had taken, then the end of the stream.
  auto rest = std::async(std::launch::async, [&client = client] { return readToEnd(client, kSize).size(); });
  ASSERT_EQ(rest.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_LT(rest.get(), kSize);
}

TEST_F(TcpTest, CancelAfterClearingTheStateHandlerReportsNothing) {
  auto [client, connection] = connectedPair();
  ASSERT_NE(connection, nullptr);
  // One closure, so nothing else on the loop can run between dropping the handler and cancelling.
  loop_.call([&] {
    connection->setStateHandler(nullptr);
    connection->cancel();
  });
  loop_.call([] {});
  // The second round trip covers a report queued by work that itself ran only during the first.
  loop_.call([] {});
  EXPECT_EQ(events_->size(), 0u);
}

TEST_F(TcpTest, PeerResetFailsTheReadAndThenTheConnection) {
  auto [client, connection] = connectedPair();
  ASSERT_NE(connection, nullptr);
  // The read is requested before the reset is sent, so the error has an operation to surface in
  // before the connection reports its state.
  loop_.call([&] { receiveOnce(connection); });
  const linger abort{1, 0};  // close with a reset instead of an orderly end
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  client.reset();

  const auto read = events_->waitFor(0);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->kind, ConnectionEvent::kReceive);
  EXPECT_EQ(read->status.code, -ECONNRESET);
  const auto state = events_->waitFor(1);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->kind, ConnectionEvent::kState);
  EXPECT_EQ(state->state, ConnectionState::kFailed);
  EXPECT_EQ(state->status.code, -ECONNRESET);
}

TEST_F(TcpTest, ConnectionReleasedWithAReadPendingClosesAndCompletesTheRead) {
  // connectedPair() would not do here: it leaves a reference in the inbox, and the one dropped
  // below has to be the last.
  const std::uint16_t port = listenOnLoopback();
  ASSERT_NE(port, 0);
  const Fd client = connectLoopback(port);
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(accepted_->waitFor(0).has_value());
  // Once taken out of the inbox, the test holds the only reference, and
  // drops it on the loop with the read still pending.
  loop_.call([&] {
    auto connection = accepted_->take(0).connection;
    connection->start();
    receiveOnce(connection);
    connection.reset();
  });
  const auto read = events_->waitFor(0);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status.code, -ECANCELED);
  // readToEnd() would block on a connection still open, so returning with no bytes shows that the
  // release closed the server's side.
  EXPECT_EQ(readToEnd(client, 1).size(), 0u);
}

}  // namespace
}  // namespace zorvane
