// The pure half of the recording commands: decoding, time stamps, the
// destination rule and the status objects written before a take exists.
// Nothing here touches the encoder or the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/recording_profile.h"

namespace zorvane {

// The command object when the bytes are a non-empty JSON object whose "type"
// and "id" are strings and whose "id" is a hyphenated UUID; absent otherwise.
// The "type" itself is not checked here.
std::optional<nlohmann::json> decodeRecordingCommand(const std::vector<std::uint8_t>& data);

// A "started_at"/"stopped_at" value: a JSON number (not a boolean), finite,
// not negative, at most 30 s before `now` and at most 0.05 s after it.
std::optional<double> recordingTimestamp(const nlohmann::json& value, double now);

// A destination the take may write: begins with "/", holds no NUL, is at
// most 3000 bytes, and its last component is a name followed by ".mp4" in
// that case (".mp4" alone is a hidden file without an extension). The one
// rule for a destination, at the command and again when the file is made.
bool isRecordingDestination(std::string_view path);
// The same for a command's "path": a JSON string that follows the rule.
bool isRecordingPath(const nlohmann::json& path);

// Whether two take ids name the same take: both are UUIDs and equal as
// UUIDs, whatever the letter case of their hexadecimal digits. Text that is
// not a UUID names no take.
bool sameTakeId(const std::string& first, const std::string& second);

// What a "record_start" asks for, once its profile, start time and path
// pass; otherwise the refusal's error text. `canStart` says whether a take
// may start at all now (no other take, no shutdown): a start that cannot is
// refused as one with a bad destination.
struct StartRequest {
  std::string destination;
  RecordingProfile profile;
  std::optional<double> startedAt;
};
struct StartCheck {
  std::optional<StartRequest> request;
  std::string refusal;  // when there is no request
};
StartCheck checkRecordStart(const nlohmann::json& command, double now, bool canStart);

// The first status of an accepted take, with the 14 keys every later status
// has.
nlohmann::json startingStatus(const std::string& id, const std::string& path, const RecordingProfile& profile);

// The 10-key "failed" answer to a refused "record_start"; "path" echoes the
// command's path when it is a string.
nlohmann::json rejectionStatus(const std::string& id, const nlohmann::json& command, const std::string& error);

}  // namespace zorvane
