/*
 * Admits viewers over TCP and fans encoded pictures out to them, one send per client and picture.
 * A connection goes from accept into a cycle of readNext and receive, which cuts the bytes into
 * lines for handleLine: the first line must be a valid hello, later ones acknowledge frames.
 * deliver builds one message and sendTo decides client by client whether it goes out or is
 * skipped. Read, send, state and deadline failures meet in remove, which acts once per peer
 * because it depends on the table's erase.
 */
#include "stream/stream_server.h"

#include <algorithm>
#include <cstring>

#include "protocol/limits.h"
#include "stream/client_line.h"
#include "stream/packet.h"

namespace zorvane {
namespace {

constexpr std::size_t kMaximumAuthenticatedPeers = 2;
// Pending peers are limited apart from viewers. Since accept refuses newcomers once two viewers
// are in, the table peaks at five: one viewer and four pending, or two viewers and three pending.
constexpr std::size_t kMaximumPendingPeers = 4;
constexpr double kHelloDeadline = 1.0;
constexpr std::size_t kReadBytes = kMaximumLineBytes + 1;

// Each handler of a connection reaches the server and the peer weakly: the
// peer may have been removed, the server stopped, while the call was queued.
template <class Call>
auto onPeer(const std::shared_ptr<StreamServer>& server, const std::shared_ptr<Peer>& peer, Call call) {
  // The two strong pointers last until the call returns, so a peer that the call removes from the
  // table stays valid for the rest of it.
  return [weakServer = std::weak_ptr(server), weakPeer = std::weak_ptr(peer), call](auto&&... arguments) {
    auto self = weakServer.lock();
    auto alive = weakPeer.lock();
    if (self && alive) call(*self, alive, std::forward<decltype(arguments)>(arguments)...);
  };
}

}  // namespace

StreamServer::StreamServer(EventLoop& loop, const Clock& clock, StreamSettings settings, StreamEvents& events)
    : loop_(loop), clock_(clock), settings_(std::move(settings)), events_(events) {}

// A listener that cannot be created is reported through the returned status. Failures after that
// come through listenerStateChanged as events.
Status StreamServer::start() {
  assert(loop_.isCurrent());
  auto created = TcpListener::create(loop_, settings_.host, settings_.port);
  if (!created.ok()) return created.status();
  listener_ = created.value();
  // The server owns the listener, so a strong capture here would keep both alive in a cycle. The
  // server must already be held by a shared_ptr, or the weak pointer is empty and connections go
  // unanswered.
  listener_->setNewConnectionHandler([weak = weak_from_this()](std::shared_ptr<TcpConnection> connection) {
    if (auto self = weak.lock()) self->accept(std::move(connection));
  });
  listener_->setStateHandler([weak = weak_from_this()](ListenerState state, Status error) {
    if (auto self = weak.lock()) self->listenerStateChanged(state, error);
  });
  listener_->start();
  return Status{};
}

void StreamServer::stop() {
  // Set before the cancellations, so that a listener state or a queued read arriving later returns
  // early.
  stopped_ = true;
  if (listener_) listener_->cancel();
  for (const auto& peer : peers_.snapshot()) {
    // Without its handler the cancellation cannot reach remove, so a stop counts no dropped peers
    // and announces no viewer change.
    peer->connection().setStateHandler(nullptr);
    peer->connection().cancel();
  }
  peers_.clear();
}

void StreamServer::listenerStateChanged(ListenerState state, Status) {
  if (stopped_) return;
  if (state == ListenerState::kFailed) return events_.onStreamFailure("video listener failed");
  // The bound port is read from the listener because the settings may ask for port 0, which lets
  // the system choose.
  const auto port = listener_->port();
  if (!port || *port == 0) return events_.onStreamFailure("listener has no port");
  events_.onListening(*port);
}

void StreamServer::accept(std::shared_ptr<TcpConnection> connection) {
  assert(loop_.isCurrent());
  const std::size_t authenticated = peers_.authenticated();
  // No peer exists yet for a refused connection, so it is cancelled and counted here instead of in
  // remove.
  if (stopped_ || authenticated >= kMaximumAuthenticatedPeers) {
    connection->cancel();
    ++counters_.droppedPeers;
    return;
  }
  if (peers_.size() - authenticated >= kMaximumPendingPeers) {
    // Idle connections must not hold the door shut: the one that has waited
    // longest for its hello makes room, so a client that says hello at once
    // always gets its turn and the limit still holds.
    if (auto oldest = peers_.oldestPending()) remove(oldest);
  }
  auto peer = std::make_shared<Peer>(randomUuid(), connection, clock_.now());
  // Registered before the connection starts, because receive and remove both ignore a peer that is
  // not in the table.
  peers_.add(peer);
  connection->setStateHandler(
      onPeer(shared_from_this(), peer, [](StreamServer& self, const std::shared_ptr<Peer>& alive, ConnectionState,
                                          Status) { self.remove(alive); }));
  connection->start();
  readNext(peer);
}

void StreamServer::readNext(const std::shared_ptr<Peer>& peer) {
  peer->connection().receive(
      1, kReadBytes,
      onPeer(shared_from_this(), peer,
             [](StreamServer& self, const std::shared_ptr<Peer>& alive, std::span<const std::uint8_t> bytes,
                bool isComplete, Status error) { self.receive(alive, bytes, isComplete, error); }));
}

void StreamServer::receive(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> bytes, bool isComplete,
                           Status error) {
  assert(loop_.isCurrent());
  if (stopped_ || !peers_.isRegistered(peer)) return;

  const auto* cursor = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  // A read may hold several lines or part of one. With "ab\ncd", left is 5: "ab" is handled, left
  // becomes 2, and "cd" stays in the peer's input until a later read brings its line feed.
  while (left > 0) {
    const auto* feed = static_cast<const char*>(std::memchr(cursor, '\n', left));
    const std::size_t segment = feed ? static_cast<std::size_t>(feed - cursor) : left;
    if (!peer->appendInput(cursor, segment, static_cast<std::size_t>(kMaximumLineBytes))) return remove(peer);
    if (!feed) break;
    if (peer->input().empty() || !handleLine(peer, peer->input())) return remove(peer);
    peer->clearInput();
    cursor = feed + 1;
    left -= segment + 1;
  }

  // The next read is requested only after these bytes are used up, so one is outstanding at a
  // time. Lines that arrived together with the end of the connection have been handled by now; an
  // unfinished one goes with the peer.
  if (!isComplete && error.ok()) {
    readNext(peer);
  } else {
    remove(peer);
  }
}

// Returning false makes receive drop the peer.
bool StreamServer::handleLine(const std::shared_ptr<Peer>& peer, const std::string& line) {
  auto parsed = parseClientLine(line);
  if (!parsed) return false;
  if (!peer->isAuthenticated()) {
    if (!isValidHello(*parsed, settings_.token)) return false;
    // Checked again because accept saw only the viewers of that moment: three connections may be
    // pending with no viewer yet, and the third hello must fail.
    if (peers_.authenticated() >= kMaximumAuthenticatedPeers) return false;
    peer->authenticate();
    events_.onKeyframeWanted();
    events_.onViewersChanged();
    return true;
  }
  if ((*parsed)["type"] != "ack") return false;
  auto acknowledged = acknowledgedFrameID(*parsed);
  if (!acknowledged) return false;
  return peer->acknowledge(*acknowledged, clock_.now(), acknowledgements_) != AckOutcome::kRefused;
}

// Keeps the size for the next configuration packet. No keyframe is requested here; sendTo asks for
// one when it skips a waiting client.
void StreamServer::restartAtKeyframe(int width, int height) {
  width_ = width;
  height_ = height;
  peers_.awaitKeyframe();
}

std::optional<EncoderFailure> StreamServer::deliver(const EncodedSample& sample, std::uint64_t frameID) {
  assert(loop_.isCurrent());
  auto frame = framePacket(sample, frameID);
  if (!frame.ok()) return frame.failure();
  const bool keyframe = frame.value().keyframe;
  // Built once and shared by every peer that gets it: one send each. A
  // keyframe goes behind the configuration of its stream.
  SharedBytes message = frame.value().bytes;
  if (keyframe) {
    auto configuration = configurationPacket(sample, width_, height_);
    if (!configuration.ok()) return configuration.failure();
    // Joined into one buffer so that both packets make a single send, with one markSent and one
    // completion.
    auto combined = std::make_shared<Bytes>();
    combined->reserve(configuration.value()->size() + message->size());
    combined->insert(combined->end(), configuration.value()->begin(), configuration.value()->end());
    combined->insert(combined->end(), message->begin(), message->end());
    message = std::move(combined);
  }
  ++counters_.encodedFrames;
  for (const auto& peer : peers_.snapshot()) {
    if (peer->isAuthenticated()) sendTo(peer, message, frameID, keyframe);
  }
  return std::nullopt;
}

void StreamServer::sendTo(const std::shared_ptr<Peer>& peer, const SharedBytes& message, std::uint64_t frameID,
                          bool keyframe) {
  // Read before decide, which may change it, so that a client already waiting does not count as a
  // new resync on each further skip.
  const bool wasAwaiting = peer->isAwaitingKeyframe();
  const SendDecision decision = peer->decide(keyframe, kMaximumUnacknowledgedFrames);
  if (decision != SendDecision::kSend) {
    if (decision == SendDecision::kNoCredit) ++counters_.creditDrops;
    if (decision == SendDecision::kStillSending) ++counters_.sendDrops;
    if (decision == SendDecision::kAwaitingIDR) ++counters_.resyncWaitDrops;
    if (startsResync(decision) && !wasAwaiting) ++counters_.idrResyncs;
    events_.onKeyframeWanted();
    return;
  }
  // Marked before the send, so the completion finds the frame recorded and the maximum below
  // includes it.
  peer->markSent(frameID, clock_.now());
  counters_.maxUnacknowledgedObserved =
      std::max(counters_.maxUnacknowledgedObserved, static_cast<std::int64_t>(peer->unacknowledged()));
  peer->connection().send(message, onPeer(shared_from_this(), peer,
                                          [](StreamServer& self, const std::shared_ptr<Peer>& alive, Status error) {
                                            self.sendCompleted(alive, error);
                                          }));
}

void StreamServer::sendCompleted(const std::shared_ptr<Peer>& peer, Status error) {
  assert(loop_.isCurrent());
  if (!peers_.isRegistered(peer)) return;
  peer->sendCompleted();
  if (!error.ok()) remove(peer);
}

void StreamServer::remove(const std::shared_ptr<Peer>& peer) {
  assert(loop_.isCurrent());
  // A dead connection can be reported by its read, its send and its state handler; only the first
  // report gets past this line.
  if (!peers_.erase(peer)) return;
  // Cleared first, so that the cancellation does not come back in here.
  peer->connection().setStateHandler(nullptr);
  peer->connection().cancel();
  ++counters_.droppedPeers;
  if (peer->isAuthenticated()) events_.onViewersChanged();
}

void StreamServer::checkDeadlines(bool ownDelay) {
  assert(loop_.isCurrent());
  // After a delay of our own, acknowledgements, hellos and send completions
  // that came meanwhile wait in the sockets, and the loop reads them before
  // the next tick. Judging now would drop clients that did nothing wrong.
  if (stopped_ || ownDelay) return;
  const double now = clock_.now();
  // Iterates over a snapshot because remove changes the table.
  for (const auto& peer : peers_.snapshot()) {
    if (peer->missedDeadline(now, kHelloDeadline, kAcknowledgementTimeout)) remove(peer);
  }
}

void StreamServer::addStats(nlohmann::json& stats, bool diagnostics) const {
  const auto clients = static_cast<std::int64_t>(peers_.authenticated());
  stats["clients"] = clients;
  stats["pending_hello"] = static_cast<std::int64_t>(peers_.size()) - clients;
  stats["encoded_frames"] = counters_.encodedFrames;
  stats["dropped_peers"] = counters_.droppedPeers;
  if (!diagnostics) return;
  stats["credit_drops"] = counters_.creditDrops;
  stats["send_drops"] = counters_.sendDrops;
  stats["resync_wait_drops"] = counters_.resyncWaitDrops;
  stats["idr_resyncs"] = counters_.idrResyncs;
  stats["ack_rtt_ms"] = acknowledgements_.roundTripMs();
  stats["ack_oldest_ms"] = acknowledgements_.oldestMs();
  stats["ack_rtt_max_ms"] = acknowledgements_.maximumRoundTripMs();
  // This figure covers the peers connected now, while the next is the highest seen since the
  // server was created.
  stats["max_pending_acks"] = static_cast<std::int64_t>(peers_.mostUnacknowledged());
  stats["max_unacked_observed"] = counters_.maxUnacknowledgedObserved;
}

}  // namespace zorvane
