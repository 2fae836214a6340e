#include <algorithm>

#include "platform/clock.h"
#include "shell/limits.h"
#include "shell/video_encoder.h"
#include "stream/client_line.h"
#include "stream/packet.h"
#include "stream/peer.h"

namespace zorvane {
namespace {

constexpr double kSmoothing = 0.125;  // weight of a new round-trip sample

}  // namespace

Encoded<std::shared_ptr<const std::vector<std::uint8_t>>> VideoEncoder::makeConfiguration(
    const EncodedSample& sample) {
  return configurationPacket(sample, width_, height_);
}

std::optional<EncoderFailure> VideoEncoder::deliver(const EncodedSample& sample, std::uint64_t id) {
  assert(loop_.isCurrent());
  auto frame = framePacket(sample, id);
  if (!frame.ok()) return frame.failure();
  const bool keyframe = frame.value().keyframe;
  SharedBytes configuration;
  if (keyframe) {
    auto made = makeConfiguration(sample);
    if (!made.ok()) return made.failure();
    configuration = made.value();
  }
  ++encodedFrames_;

  // Built once and shared by every peer that gets it: one send each.
  SharedBytes keyframeMessage;
  if (keyframe) {
    auto combined = std::make_shared<Bytes>();
    combined->reserve(configuration->size() + frame.value().bytes->size());
    combined->insert(combined->end(), configuration->begin(), configuration->end());
    combined->insert(combined->end(), frame.value().bytes->begin(), frame.value().bytes->end());
    keyframeMessage = std::move(combined);
  }
  const SharedBytes& message = keyframe ? keyframeMessage : frame.value().bytes;

  std::vector<std::shared_ptr<Peer>> snapshot;
  snapshot.reserve(peers_.size());
  for (const auto& [peerID, peer] : peers_) snapshot.push_back(peer);

  const auto resynchronise = [this](Peer& peer) {
    if (!peer.awaitingIDR) ++idrResyncs_;
    peer.awaitingIDR = true;
    forceIDR_ = true;
  };
  for (const auto& peer : snapshot) {
    if (!peer->authenticated) continue;
    if (static_cast<std::int64_t>(peer->unacknowledged.size()) >= kMaximumUnacknowledgedFrames) {
      ++creditDrops_;
      resynchronise(*peer);
      continue;
    }
    if (peer->sending) {
      ++sendDrops_;
      resynchronise(*peer);
      continue;
    }
    if (peer->awaitingIDR && !keyframe) {
      ++resyncWaitDrops_;
      forceIDR_ = true;
      continue;
    }
    peer->awaitingIDR = false;
    peer->sending = true;
    const double now = uptime();
    peer->sendStarted = now;
    peer->lastSent = id;
    peer->unacknowledged.push_back({id, now});
    maxUnacknowledgedObserved_ =
        std::max(maxUnacknowledgedObserved_, static_cast<std::int64_t>(peer->unacknowledged.size()));
    peer->connection->send(message, [weakSelf = weak_from_this(), weakPeer = std::weak_ptr(peer)](Status error) {
      auto self = weakSelf.lock();
      auto peer = weakPeer.lock();
      if (self && peer) self->sendCompleted(peer, error);
    });
  }
  emitStats(false);
  return std::nullopt;
}

void VideoEncoder::sendCompleted(const std::shared_ptr<Peer>& peer, Status error) {
  assert(loop_.isCurrent());
  auto registered = peers_.find(peer->id);
  if (registered == peers_.end() || registered->second != peer) return;
  peer->sending = false;
  if (!error.ok()) remove(peer);
}

AckOutcome VideoEncoder::handleAcknowledgement(Peer& peer, const nlohmann::json& ack) {
  auto acknowledged = acknowledgedFrameID(ack);
  if (!acknowledged) return AckOutcome::kRefused;
  const std::uint64_t frameID = *acknowledged;
  if (frameID == 0 || frameID > peer.lastSent) return AckOutcome::kRefused;
  if (frameID <= peer.lastAcknowledged) return AckOutcome::kIgnored;
  auto entry = std::find_if(peer.unacknowledged.begin(), peer.unacknowledged.end(),
                            [frameID](const UnacknowledgedFrame& frame) { return frame.id == frameID; });
  if (entry == peer.unacknowledged.end()) return AckOutcome::kRefused;

  const double now = uptime();
  const auto milliseconds = [now](double since) {
    const double value = (now - since) * 1000.0;
    return value > 0 ? value : 0.0;  // also catches NaN
  };
  const double roundTrip = milliseconds(entry->sentAt);
  const double oldest = milliseconds(peer.unacknowledged.front().sentAt);
  if (acknowledgementSamples_ == 0) {
    acknowledgementRTT_ = roundTrip;
    acknowledgementOldest_ = oldest;
  } else {
    acknowledgementRTT_ = kSmoothing * roundTrip + (1 - kSmoothing) * acknowledgementRTT_;
    acknowledgementOldest_ = kSmoothing * oldest + (1 - kSmoothing) * acknowledgementOldest_;
  }
  if (roundTrip >= acknowledgementRTTMaximum_) acknowledgementRTTMaximum_ = roundTrip;
  ++acknowledgementSamples_;
  peer.lastAcknowledged = frameID;
  std::erase_if(peer.unacknowledged, [frameID](const UnacknowledgedFrame& frame) { return frame.id <= frameID; });
  return AckOutcome::kAccepted;
}

}  // namespace zorvane
