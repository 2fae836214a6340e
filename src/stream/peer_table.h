// The stream's clients by id, and what the rest of the process asks of them
// as a whole. Loop-only.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "platform/uuid.h"
#include "stream/peer.h"

namespace zorvane {

class PeerTable {
 public:
  void add(std::shared_ptr<Peer> peer);
  // Still this very peer under its id: handlers that outlive a removal check.
  bool isRegistered(const std::shared_ptr<Peer>& peer) const;
  // False if it was not registered.
  bool erase(const std::shared_ptr<Peer>& peer);

  std::size_t size() const { return peers_.size(); }
  std::size_t authenticated() const;
  bool anyAuthenticated() const;  // per frame: stops at the first
  // The connection that has waited longest for its hello, if any.
  std::shared_ptr<Peer> oldestPending() const;
  // Handlers may remove peers while the caller walks them: walk a copy.
  std::vector<std::shared_ptr<Peer>> snapshot() const;
  std::size_t mostUnacknowledged() const;
  // After a change of stream: every client starts again at a keyframe.
  void awaitKeyframe();
  void clear() { peers_.clear(); }

 private:
  std::map<Uuid, std::shared_ptr<Peer>> peers_;
};

}  // namespace zorvane
