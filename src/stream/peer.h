// One accepted stream client: its handshake and sending state. Owned by the
// encoder's peer table; asynchronous handlers hold it weakly. Loop-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tcp.h"
#include "stream/acknowledgements.h"
#include "stream/credit.h"
#include "platform/uuid.h"

namespace zorvane {

class Peer {
 public:
  Peer(Uuid id, std::shared_ptr<TcpConnection> connection, double acceptedAt)
      : id(id), connection(std::move(connection)), acceptedAt(acceptedAt) {}

  const Uuid id;
  const std::shared_ptr<TcpConnection> connection;
  const double acceptedAt;
  bool authenticated = false;
  std::string input;  // the current, unterminated line
  bool sending = false;
  double sendStarted = 0;
  bool awaitingIDR = true;
  AckWindow acks;

  CreditState credit() const { return {acks.unacknowledged.size(), sending, awaitingIDR}; }
};

}  // namespace zorvane
