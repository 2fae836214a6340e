// What the preview page shows beside the picture, gathered from the
// encoder's event lines: the stream figures of its latest "stats", and the
// latest status of the current take. Only the keys listed in the .cpp go to
// the browser.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace zorvane::client {

// The bridge's own counts, which no event carries.
struct BridgeCounts {
  std::uint64_t frames = 0;   // frame packets received from the encoder
  std::uint64_t resyncs = 0;  // keyframes after frames the encoder skipped for us
  std::size_t sessions = 0;   // preview pages connected
  bool events = false;        // the encoder's event lines are being read
};

class PreviewFigures {
 public:
  // Any event object; only "stats" and "recording" change anything. True
  // when the figures changed.
  bool take(const nlohmann::json& event);
  // {"type":"figures","stats":{...},"take":{...} or null,"bridge":{...}}
  nlohmann::json snapshot(const BridgeCounts& bridge) const;

 private:
  nlohmann::json stats_ = nlohmann::json::object();
  nlohmann::json take_;  // null until a "recording" event
};

}  // namespace zorvane::client
