#include "recording/recording_command.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "protocol/encoder_failure.h"
#include "platform/uuid.h"

namespace zorvane {

namespace {

constexpr double kTimestampPast = 30.0;     // seconds a time stamp may lie behind now
constexpr double kTimestampFuture = 0.05;   // clock skew between the parent's read and ours
constexpr std::size_t kMaximumPathBytes = 3000;

bool isStringMember(const nlohmann::json& object, const char* key) {
  auto member = object.find(key);
  return member != object.end() && member->is_string();
}

}  // namespace

std::optional<nlohmann::json> decodeRecordingCommand(const std::vector<std::uint8_t>& data) {
  // The JSON reader takes a NUL byte for the end of its input and would
  // accept whatever follows one. JSON has no raw NUL anywhere (inside a
  // string it must be escaped), so one makes the whole payload invalid.
  if (std::find(data.begin(), data.end(), std::uint8_t{0}) != data.end()) return std::nullopt;
  // No exceptions: bad JSON and invalid UTF-8 come back as a discarded value.
  // Duplicate keys keep the last value, which is as good as any reader's choice.
  nlohmann::json command = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (command.is_discarded() || !command.is_object() || command.empty()) return std::nullopt;
  if (!isStringMember(command, "type") || !isStringMember(command, "id")) return std::nullopt;
  if (!parseUuid(command["id"].get_ref<const std::string&>())) return std::nullopt;
  return command;
}

std::optional<double> recordingTimestamp(const nlohmann::json& value, double now) {
  if (!value.is_number()) return std::nullopt;
  double t = value.get<double>();
  if (!std::isfinite(t) || t < 0) return std::nullopt;
  if (now - t > kTimestampPast || t > now + kTimestampFuture) return std::nullopt;
  return t;
}

bool isRecordingDestination(std::string_view path) {
  // A command's path came out of the JSON parser, which only yields valid
  // UTF-8, so its byte count is its UTF-8 length.
  if (path.size() > kMaximumPathBytes || !path.starts_with('/') || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string_view name = path.substr(path.rfind('/') + 1);
  constexpr std::string_view kExtension = ".mp4";
  return name.size() > kExtension.size() && name.ends_with(kExtension);
}

bool isRecordingPath(const nlohmann::json& path) {
  return path.is_string() && isRecordingDestination(path.get_ref<const std::string&>());
}

bool sameTakeId(const std::string& first, const std::string& second) {
  auto a = parseUuid(first);
  auto b = parseUuid(second);
  return a && b && *a == *b;
}

nlohmann::json startingStatus(const std::string& id, const std::string& path, const RecordingProfile& profile) {
  return {
      {"type", "recording"}, {"id", id},        {"state", "starting"},
      {"path", path},        {"frames", 0},     {"dropped", 0},
      {"duration", 0},       {"target_fps", profile.targetFPS},
      {"recent_fps", 0},     {"throttled", 0},  {"replaced", 0},
      {"width", 0},          {"height", 0},     {"error", ""},
  };
}

nlohmann::json rejectionStatus(const std::string& id, const nlohmann::json& command, const std::string& error) {
  std::string path;
  if (isStringMember(command, "path")) path = command.find("path")->get<std::string>();
  return {
      {"type", "recording"}, {"id", id},    {"state", "failed"}, {"path", path},   {"frames", 0},
      {"dropped", 0},        {"duration", 0}, {"width", 0},      {"height", 0},    {"error", cutMessage(error)},
  };
}

StartCheck checkRecordStart(const nlohmann::json& command, double now, bool canStart) {
  auto profile = RecordingProfile::parse(command);
  if (!profile) return {std::nullopt, "recording resolution or target frame rate is invalid"};
  std::optional<double> startedAt;
  if (auto value = command.find("started_at"); value != command.end()) {
    startedAt = recordingTimestamp(*value, now);
    if (!startedAt) return {std::nullopt, "recording start time is invalid"};
  }
  auto path = command.find("path");
  if (!canStart || path == command.end() || !isRecordingPath(*path)) {
    return {std::nullopt, "recording destination or state is invalid"};
  }
  return {StartRequest{path->get<std::string>(), *profile, startedAt}, ""};
}

}  // namespace zorvane
