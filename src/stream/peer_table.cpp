/*
 * Holds the registered clients in a map by id and answers questions about them by walking it. A
 * peer counts as registered only while the map holds that same object, which is how late callbacks
 * are told from current ones.
 */
#include "stream/peer_table.h"

#include <algorithm>

namespace zorvane {

void PeerTable::add(std::shared_ptr<Peer> peer) {
  // Copied out first, since the move empties the pointer. emplace keeps an existing entry if the
  // id is already taken.
  const Uuid id = peer->id();
  peers_.emplace(id, std::move(peer));
}

bool PeerTable::isRegistered(const std::shared_ptr<Peer>& peer) const {
  auto registered = peers_.find(peer->id());
  return registered != peers_.end() && registered->second == peer;
}

bool PeerTable::erase(const std::shared_ptr<Peer>& peer) {
  if (!isRegistered(peer)) return false;
  peers_.erase(peer->id());
  return true;
}

std::size_t PeerTable::authenticated() const {
  return static_cast<std::size_t>(
      std::count_if(peers_.begin(), peers_.end(), [](const auto& entry) { return entry.second->isAuthenticated(); }));
}

bool PeerTable::anyAuthenticated() const {
  return std::any_of(peers_.begin(), peers_.end(), [](const auto& entry) { return entry.second->isAuthenticated(); });
}

std::shared_ptr<Peer> PeerTable::oldestPending() const {
  std::shared_ptr<Peer> oldest;
  for (const auto& [id, peer] : peers_) {
    // Authenticated peers are passed over, so the result is null when nobody is waiting.
    if (!peer->isAuthenticated() && (!oldest || peer->acceptedAt() < oldest->acceptedAt())) oldest = peer;
  }
  return oldest;
}

std::vector<std::shared_ptr<Peer>> PeerTable::snapshot() const {
  std::vector<std::shared_ptr<Peer>> peers;
  peers.reserve(peers_.size());
  // The copied pointers also keep a peer alive if it is erased during the walk.
  for (const auto& [id, peer] : peers_) peers.push_back(peer);
  return peers;
}

std::size_t PeerTable::mostUnacknowledged() const {
  std::size_t most = 0;
  for (const auto& [id, peer] : peers_) most = std::max(most, peer->unacknowledged());
  return most;
}

void PeerTable::awaitKeyframe() {
  for (auto& [id, peer] : peers_) peer->awaitKeyframe();
}

}  // namespace zorvane
