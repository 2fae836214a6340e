/*
 * Opens the TCP listener, admits clients up to fixed limits, cuts their input into lines and drops
 * those that break the protocol or miss a deadline. Once the listener has a port, "ready" is
 * emitted and a separate thread starts reading frames. A connection goes from accept to readNext,
 * then receive and handleLine, and back to readNext until something ends it in remove. The
 * callbacks hold the encoder and the peer weakly, so a late one finds nothing and does nothing.
 */
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "protocol/limits.h"
#include "shell/video_encoder.h"
#include "stream/client_line.h"
#include "stream/peer.h"

namespace zorvane {
namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(25);
constexpr std::size_t kMaximumAuthenticatedPeers = 2;
constexpr std::size_t kMaximumPendingPeers = 4;
constexpr double kHelloDeadline = 1.0;
// Room for a line of the greatest length together with its newline.
constexpr std::size_t kReadBytes = kMaximumLineBytes + 1;
// A tick this much later than the one before means the process itself did
// not run (stopped, or starved by the host) for a while.
constexpr double kLateTick = 0.1;

}  // namespace

Status VideoEncoder::start() {
  assert(loop_.isCurrent());
  auto created = TcpListener::create(loop_, configuration_.host, configuration_.port);
  if (!created.ok()) return created.status();
  listener_ = created.value();
  // Both handlers are in place before the listener starts below, so no connection or state change
  // goes unheard.
  listener_->setNewConnectionHandler([weak = weak_from_this()](std::shared_ptr<TcpConnection> connection) {
    if (auto self = weak.lock()) self->accept(std::move(connection));
  });
  listener_->setStateHandler([weak = weak_from_this()](ListenerState state, Status error) {
    if (auto self = weak.lock()) self->listenerStateChanged(state, error);
  });

  timer_ = std::make_unique<RepeatingTimer>(loop_);
  timer_->start(kTickInterval, kTickInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });

  installSignalSources();
  listener_->start();
  return Status{};
}

void VideoEncoder::listenerStateChanged(ListenerState state, Status error) {
  if (!running_) return;
  if (state == ListenerState::kFailed) {
    fatal("video listener failed");
    return;
  }
  const auto port = listener_->port();
  if (!port || *port == 0) {
    fatal("listener has no port");
    return;
  }
  emit({{"type", "ready"},
        {"port", *port},
        {"recording_hd", true},
        {"recording_mirror", true},
        {"recording_width", kMirroredRecordingWidth},
        {"recording_height", kMirroredRecordingHeight},
        {"recording_profiles", true},
        {"recording_timebase", true}});
  report(true);
  // Standard input is read only from now on, after "ready" is out.
  std::thread([weak = weak_from_this(), loop = &loop_] {
    try {
      // The locked reference lives as long as readFrames runs, so the encoder cannot be destroyed
      // under the reader.
      if (auto self = weak.lock()) self->readFrames();
    } catch (const std::exception& error) {
      // The reader's thread boundary: the input cannot be read on, so the
      // process ends as after a failed task on the loop.
      const Status status = exceptionStatus(error);
      // Posted because this thread is not the state loop, on which the shutdown has to run.
      loop->post([weak, status] {
        if (auto self = weak.lock()) self->resourceFailure(std::system_error(-status.code, std::generic_category()));
      });
    }
  }).detach();
}

void VideoEncoder::accept(std::shared_ptr<TcpConnection> connection) {
  assert(loop_.isCurrent());
  const std::size_t authenticated = peers_.authenticated();
  const std::size_t pending = peers_.size() - authenticated;
  // Two authenticated clients close the door to everyone. With one authenticated, up to four more
  // may wait for their hello, and the next is cancelled without entering the table.
  if (!running_ || authenticated >= kMaximumAuthenticatedPeers || pending >= kMaximumPendingPeers) {
    connection->cancel();
    ++stream_.counters.droppedPeers;
    return;
  }
  auto peer = std::make_shared<Peer>(randomUuid(), connection, uptime());
  peers_.add(peer);
  // The handler does not look at the state it is given: a reported change ends the peer.
  connection->setStateHandler([weakSelf = weak_from_this(), weakPeer = std::weak_ptr(peer)](ConnectionState, Status) {
    auto self = weakSelf.lock();
    auto peer = weakPeer.lock();
    if (self && peer) self->remove(peer);
  });
  connection->start();
  readNext(peer);
}

// One read is outstanding at a time; receive asks for the next after it has used these bytes,
// which keeps the input in order.
void VideoEncoder::readNext(const std::shared_ptr<Peer>& peer) {
  peer->connection->receive(
      1, kReadBytes,
      [weakSelf = weak_from_this(), weakPeer = std::weak_ptr(peer)](std::span<const std::uint8_t> bytes,
                                                                   bool isComplete, Status error) {
        auto self = weakSelf.lock();
        auto peer = weakPeer.lock();
        if (self && peer) self->receive(peer, bytes, isComplete, error);
      });
}

void VideoEncoder::receive(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> bytes, bool isComplete,
                           Status error) {
  assert(loop_.isCurrent());
  // A read may complete after its peer was removed; its bytes are then dropped.
  if (!running_ || !peers_.isRegistered(peer)) return;

  const auto* cursor = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  // Given "ab\ncd", the first pass handles "ab" and leaves 5 - 3 = 2 bytes; the second finds no
  // newline and keeps "cd" for the next read to continue.
  while (left > 0) {
    const auto* feed = static_cast<const char*>(std::memchr(cursor, '\n', left));
    const std::size_t segment = feed ? static_cast<std::size_t>(feed - cursor) : left;
    // Checked before appending, so the stored line stays within the limit. The newline is not
    // counted.
    if (peer->input.size() + segment > static_cast<std::size_t>(kMaximumLineBytes)) {
      remove(peer);
      return;
    }
    peer->input.append(cursor, segment);
    if (!feed) break;
    if (peer->input.empty() || !handleLine(peer, peer->input)) {
      remove(peer);
      return;
    }
    peer->input.clear();
    cursor = feed + 1;
    left -= segment + 1;
  }

  // Lines that arrived together with the end of the stream have been handled by now; only then is
  // the peer let go.
  if (!isComplete && error.ok()) {
    readNext(peer);
  } else {
    remove(peer);
  }
}

bool VideoEncoder::handleLine(const std::shared_ptr<Peer>& peer, const std::string& line) {
  auto parsed = parseClientLine(line);
  if (!parsed) return false;
  if (!peer->authenticated) {
    if (!isValidHello(*parsed, configuration_.token)) return false;
    // The limit is checked again because accept counted earlier: with one client authenticated and
    // four waiting, only the first valid hello gets the second place.
    if (peers_.authenticated() >= kMaximumAuthenticatedPeers) return false;
    peer->authenticated = true;
    // A new client takes no frame until a keyframe comes.
    stream_.forceIDR = true;
    report(true);
    return true;
  }
  // After the hello only acknowledgements are accepted, so a second hello ends the connection. A
  // repeated acknowledgement is merely ignored and keeps it.
  if ((*parsed)["type"] != "ack") return false;
  return handleAcknowledgement(*peer, *parsed) != AckOutcome::kRefused;
}

void VideoEncoder::remove(const std::shared_ptr<Peer>& peer) {
  assert(loop_.isCurrent());
  // A failed send, a state change and a deadline can each ask to remove the same peer; only the
  // first gets past here, so the drop is counted once.
  if (!peers_.erase(peer)) return;
  const bool wasAuthenticated = peer->authenticated;
  // Cleared first, so that the cancellation does not come back in here.
  peer->connection->setStateHandler(nullptr);
  peer->connection->cancel();
  ++stream_.counters.droppedPeers;
  if (wasAuthenticated) report(true);
}

void VideoEncoder::tick() {
  assert(loop_.isCurrent());
  if (!running_) return;
  const double now = uptime();
  const bool late = housekeeping_.lastTick && now - *housekeeping_.lastTick > kLateTick;
  // Stored for a late tick too, so that the next one is measured from here and judges the peers as
  // usual. The first tick has no predecessor and is not late.
  housekeeping_.lastTick = now;
  if (late) {
    // The delay was ours: acknowledgements, hellos and send completions that
    // came meanwhile wait in the sockets, and the loop reads them before the
    // next tick. Judging now would drop clients that did nothing wrong.
    report(false);
    return;
  }
  for (const auto& peer : peers_.snapshot()) {
    const bool helloLate = !peer->authenticated && now - peer->acceptedAt > kHelloDeadline;
    const bool sendStalled = peer->sending && now - peer->sendStarted > kAcknowledgementTimeout;
    const auto& inFlight = peer->acks.unacknowledged;
    // Frames are appended as they are sent, so the front has waited longest and the others need no
    // check.
    const bool ackLate = !inFlight.empty() && now - inFlight.front().sentAt > kAcknowledgementTimeout;
    if (helloLate || sendStalled || ackLate) remove(peer);
  }
  report(false);
}

}  // namespace zorvane
