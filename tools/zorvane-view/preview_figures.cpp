#include "zorvane-view/preview_figures.h"

#include <string_view>

namespace zorvane::client {
namespace {

// Stats keys the page shows. The diagnostic ones come in some lines only, so
// the latest value of each is kept until a line brings a new one.
constexpr std::string_view kStatsKeys[] = {"clients",     "pending_hello", "encoded_frames", "dropped_raw",
                                           "encode_ms",   "ack_rtt_ms",    "ack_oldest_ms",  "preview_width",
                                           "preview_height"};
// The take's id and its files too: the page is this machine's own, behind its
// key, and says where the movie is.
constexpr std::string_view kTakeKeys[] = {"state",     "id",         "path",       "preserved_path", "resolution",
                                          "width",     "height",     "target_fps", "recent_fps",     "frames",
                                          "duration",  "dropped",    "throttled",  "error"};

bool isType(const nlohmann::json& event, std::string_view type) {
  auto found = event.find("type");
  return found != event.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

}  // namespace

bool PreviewFigures::take(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  if (isType(event, "stats")) {
    for (std::string_view key : kStatsKeys) {
      auto found = event.find(key);
      if (found != event.end() && found->is_number()) stats_[std::string(key)] = *found;
    }
    return true;
  }
  if (isType(event, "recording")) {
    // Final statuses are repeated with every stats line: the same object
    // again changes nothing.
    nlohmann::json status = nlohmann::json::object();
    for (std::string_view key : kTakeKeys) {
      auto found = event.find(key);
      if (found != event.end() && (found->is_number() || found->is_string())) status[std::string(key)] = *found;
    }
    if (status == take_) return false;
    take_ = std::move(status);
    return true;
  }
  return false;
}

nlohmann::json PreviewFigures::snapshot(const BridgeCounts& bridge) const {
  return {{"type", "figures"},
          {"stats", stats_},
          {"take", take_},
          {"bridge",
           {{"frames", bridge.frames},
            {"resyncs", bridge.resyncs},
            {"sessions", bridge.sessions},
            {"events", bridge.events}}}};
}

}  // namespace zorvane::client
