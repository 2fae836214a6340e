/*
 * Adds one packet at a time to the viewer's totals.
 */
#include "zorvane-view/stream_tally.h"

namespace zorvane::client {

void StreamTally::count(const Packet& packet) {
  bytes += kPacketHeaderBytes + packet.payload.size();
  if (packet.type == kConfigurationPacket) {
    ++configurations;
    return;
  }
  ++frames;
  if (packet.keyframe) ++keyframes;
  // The first frame has no earlier id, so it is never a gap.
  bool gap = lastFrameID && packet.frameID != *lastFrameID + 1;
  if (gap) ++gaps;
  if (gap && packet.keyframe) ++resyncs;
  lastFrameID = packet.frameID;
}

}  // namespace zorvane::client
