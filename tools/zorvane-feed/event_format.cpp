/*
 * Turns one line of encoder JSON into a short line for a person to read. prettyEvent parses the
 * line, picks a layout by its "type" and fills it through field, which renders a single value.
 * Lines it cannot parse or has no layout for come back as they were, less the line feed, so no
 * event is lost.
 */
#include "zorvane-feed/event_format.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace zorvane::client {
namespace {

// Makes a value printable whatever its type, with "?" for an absent key, so an event that lacks a
// key still gives a full line.
std::string field(const nlohmann::json& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end()) return "?";
  if (found->is_string()) return found->get<std::string>();
  // Floats are cut to two decimals, 3.14159 to "3.14"; integers fall through to dump and stay
  // whole.
  if (found->is_number_float()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", found->get<double>());
    return text;
  }
  return found->dump();
}

}  // namespace

std::string prettyEvent(const std::string& line) {
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception.
  auto event = nlohmann::json::parse(text, nullptr, false);
  if (event.is_discarded() || !event.is_object() || !event.contains("type") || !event["type"].is_string()) return text;
  std::string type = event["type"].get<std::string>();
  if (type == "ready") return "ready: port " + field(event, "port");
  if (type == "error") return "error: " + field(event, "message");
  if (type == "stats") {
    std::string out = "stats: clients " + field(event, "clients") + " pending " + field(event, "pending_hello") +
                      " encoded " + field(event, "encoded_frames") + " dropped_raw " + field(event, "dropped_raw") +
                      " dropped_peers " + field(event, "dropped_peers") + " encode " + field(event, "encode_ms") +
                      " ms";
    if (event.contains("ack_rtt_ms")) {
      out += " | rtt " + field(event, "ack_rtt_ms") + " ms, resyncs " + field(event, "idr_resyncs") + ", preview " +
             field(event, "preview_width") + "x" + field(event, "preview_height");
      auto recordWidth = event.find("record_width");
      // The take's part is shown only for a nonzero width; the type is tested first because
      // get<double> throws on a string.
      if (recordWidth != event.end() && recordWidth->is_number() && recordWidth->get<double>() != 0) {
        out += ", take " + field(event, "record_width") + "x" + field(event, "record_height") + " encode " +
               field(event, "record_encode_ms") + " ms";
      }
    }
    return out;
  }
  if (type == "recording") {
    std::string out = "recording " + field(event, "state") + ": frames " + field(event, "frames") + " dropped " +
                      field(event, "dropped") + " duration " + field(event, "duration") + " s";
    if (event.contains("recent_fps")) out += " fps " + field(event, "recent_fps");
    auto error = event.find("error");
    // A null or empty error adds nothing to the line.
    if (error != event.end() && error->is_string() && !error->get_ref<const std::string&>().empty()) {
      out += " error \"" + error->get<std::string>() + "\"";
    }
    if (event.contains("path")) out += " " + field(event, "path");
    return out;
  }
  return text;
}

}  // namespace zorvane::client
