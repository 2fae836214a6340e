// One accepted stream client: its handshake, its line input, its send in
// flight and the frames it has yet to acknowledge. Owned by the stream
// server's peer table; asynchronous handlers hold it weakly. Loop-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tcp.h"
#include "platform/uuid.h"
#include "stream/acknowledgements.h"
#include "stream/credit.h"

namespace zorvane {

class Peer {
 public:
  Peer(Uuid id, std::shared_ptr<TcpConnection> connection, double acceptedAt)
      : id_(id), connection_(std::move(connection)), acceptedAt_(acceptedAt) {}

  const Uuid& id() const { return id_; }
  TcpConnection& connection() const { return *connection_; }
  double acceptedAt() const { return acceptedAt_; }
  bool isAuthenticated() const { return authenticated_; }
  void authenticate() { authenticated_ = true; }

  // The bytes of the line being received; false, with nothing appended, when
  // the line would grow past `limit`.
  bool appendInput(const char* bytes, std::size_t count, std::size_t limit);
  const std::string& input() const { return input_; }
  void clearInput() { input_.clear(); }

  // The credit rule for this frame. A skip leaves the client waiting for a
  // keyframe; a sent frame is in flight until acknowledged.
  SendDecision decide(bool keyframe, std::size_t maximumUnacknowledged);
  // The frame's message is on its way: one send at a time.
  void markSent(std::uint64_t frameID, double now);
  void sendCompleted() { sending_ = false; }
  AckOutcome acknowledge(std::uint64_t frameID, double now, AcknowledgementStatistics& statistics) {
    return zorvane::acknowledge(acks_, frameID, now, statistics);
  }
  // After a change of stream: the client starts again at a keyframe.
  void awaitKeyframe() { awaitingIDR_ = true; }
  bool isAwaitingKeyframe() const { return awaitingIDR_; }
  std::size_t unacknowledged() const { return acks_.unacknowledged.size(); }
  // Late with its hello, stuck in a send, or slow to acknowledge.
  bool missedDeadline(double now, double helloDeadline, double acknowledgementTimeout) const;

 private:
  const Uuid id_;
  const std::shared_ptr<TcpConnection> connection_;
  const double acceptedAt_;
  bool authenticated_ = false;
  std::string input_;  // the current, unterminated line
  bool sending_ = false;
  double sendStarted_ = 0;
  bool awaitingIDR_ = true;
  AckWindow acks_;
};

}  // namespace zorvane
