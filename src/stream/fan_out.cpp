/*
 * Turns one encoded sample into a message, offers it to the authenticated clients and takes in
 * what comes back. Sending marks the peer as busy and puts the frame in its window; sendCompleted
 * clears the first, handleAcknowledgement shrinks the second, and the next credit decision reads
 * both. A client that is skipped waits for a keyframe before frames flow to it again.
 */
#include <algorithm>

#include "platform/clock.h"
#include "protocol/limits.h"
#include "shell/video_encoder.h"
#include "stream/client_line.h"
#include "stream/packet.h"
#include "stream/peer.h"

namespace zorvane {
Encoded<std::shared_ptr<const std::vector<std::uint8_t>>> VideoEncoder::makeConfiguration(
    const EncodedSample& sample) {
  return configurationPacket(sample, stream_.width, stream_.height);
}

std::optional<EncoderFailure> VideoEncoder::deliver(const EncodedSample& sample, std::uint64_t id) {
  assert(loop_.isCurrent());
  auto frame = framePacket(sample, id);
  // A sample that fails here or in makeConfiguration returns before a counter or a peer has
  // changed.
  if (!frame.ok()) return frame.failure();
  const bool keyframe = frame.value().keyframe;
  SharedBytes configuration;
  if (keyframe) {
    auto made = makeConfiguration(sample);
    if (!made.ok()) return made.failure();
    configuration = made.value();
  }
  ++stream_.counters.encodedFrames;

  // Built once and shared by every peer that gets it: one send each.
  SharedBytes keyframeMessage;
  if (keyframe) {
    // Configuration and frame travel as one message, so a client that resumes here gets the
    // parameter sets first and a single completion covers both.
    auto combined = std::make_shared<Bytes>();
    combined->reserve(configuration->size() + frame.value().bytes->size());
    combined->insert(combined->end(), configuration->begin(), configuration->end());
    combined->insert(combined->end(), frame.value().bytes->begin(), frame.value().bytes->end());
    keyframeMessage = std::move(combined);
  }
  const SharedBytes& message = keyframe ? keyframeMessage : frame.value().bytes;

  for (const auto& peer : peers_.snapshot()) {
    if (!peer->authenticated) continue;
    const SendDecision decision = decideSend(peer->credit(), keyframe, kMaximumUnacknowledgedFrames);
    if (decision != SendDecision::kSend) {
      if (decision == SendDecision::kNoCredit) ++stream_.counters.creditDrops;
      if (decision == SendDecision::kStillSending) ++stream_.counters.sendDrops;
      if (decision == SendDecision::kAwaitingIDR) ++stream_.counters.resyncWaitDrops;
      // Tested before the flag is set below: a client already waiting that also lacks credit adds
      // a drop but no second resync.
      if (startsResync(decision) && !peer->awaitingIDR) ++stream_.counters.idrResyncs;
      peer->awaitingIDR = true;
      stream_.forceIDR = true;
      continue;
    }
    peer->awaitingIDR = false;
    peer->sending = true;
    const double now = uptime();
    peer->sendStarted = now;
    // Recorded before the send, so that the completion and the acknowledgement find the frame in
    // the window.
    peer->acks.lastSent = id;
    peer->acks.unacknowledged.push_back({id, now});
    stream_.counters.maxUnacknowledgedObserved =
        std::max(stream_.counters.maxUnacknowledgedObserved, static_cast<std::int64_t>(peer->acks.unacknowledged.size()));
    peer->connection->send(message, [weakSelf = weak_from_this(), weakPeer = std::weak_ptr(peer)](Status error) {
      auto self = weakSelf.lock();
      auto peer = weakPeer.lock();
      if (self && peer) self->sendCompleted(peer, error);
    });
  }
  report(false);
  return std::nullopt;
}

void VideoEncoder::sendCompleted(const std::shared_ptr<Peer>& peer, Status error) {
  assert(loop_.isCurrent());
  // The weak reference can still lock after a removal if something else holds the peer, so
  // registration decides.
  if (!peers_.isRegistered(peer)) return;
  peer->sending = false;
  if (!error.ok()) remove(peer);
}

AckOutcome VideoEncoder::handleAcknowledgement(Peer& peer, const nlohmann::json& ack) {
  auto acknowledged = acknowledgedFrameID(ack);
  if (!acknowledged) return AckOutcome::kRefused;
  return acknowledge(peer.acks, *acknowledged, uptime(), stream_.acknowledgements);
}

}  // namespace zorvane
