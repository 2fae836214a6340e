// Feeds bytes as the text of one recording command: JSON decoding, the UUID
// id, the profile, both time stamps and the destination rule, each held
// against the rules read straight from the command format, and the status
// objects the command may produce written out as event lines.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "recording/recording_command.h"
#include "recording/recording_profile.h"
#include "protocol/event_line.h"

namespace {

using nlohmann::json;

// Checks the 8-4-4-4-12 shape with hex digits in either case. Version and variant digits are not
// looked at, so 36 characters of the right kind are enough.
bool isHyphenatedUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen ? c != '-' : !hex) return false;
  }
  return true;
}

// The lookup is guarded by contains(), since operator[] on a const json object must not be given a
// missing key.
bool isStringMember(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// With both keys absent the command gets 1080x720 at 60; with just one of them it is refused, not
// completed from the default.
std::optional<zorvane::RecordingProfile> expectedProfile(const json& command) {
  const bool hasResolution = command.contains("resolution");
  const bool hasRate = command.contains("target_fps");
  if (!hasResolution && !hasRate) return zorvane::RecordingProfile{"1080x720", 1080, 720, 60};
  if (!hasResolution || !hasRate) return std::nullopt;
  const json& resolution = command["resolution"];
  const json& rate = command["target_fps"];
  if (!resolution.is_string() || !rate.is_number()) return std::nullopt;
  const double fps = rate.get<double>();
  // Compared as a double, so 30 and 30.0 both pass while 29.97 fails. Only whole numbers get
  // through, which makes the cast to int below exact.
  if (!(fps == 15 || fps == 30 || fps == 45 || fps == 60)) return std::nullopt;
  const std::string label = resolution.get<std::string>();
  const int targetFPS = static_cast<int>(fps);
  if (label == "640x360") return zorvane::RecordingProfile{label, 640, 360, targetFPS};
  if (label == "1080x720") return zorvane::RecordingProfile{label, 1080, 720, targetFPS};
  if (label == "1920x1080") return zorvane::RecordingProfile{label, 1920, 1080, targetFPS};
  return std::nullopt;
}

// A time may lie up to 30 s in the past and 0.05 s in the future: with now at 1000, about 970 to
// 1000.05 is accepted. Negative times are refused whatever now is.
std::optional<double> expectedTimestamp(const json& value, double now) {
  if (!value.is_number()) return std::nullopt;
  const double t = value.get<double>();
  if (!std::isfinite(t) || t < 0 || now - t > 30.0 || t > now + 0.05) return std::nullopt;
  return t;
}

// Absolute, at most 3000 bytes, no NUL, and a last component that is a name
// followed by ".mp4": "/DIR/.mp4" names no movie.
bool expectedPath(const json& path) {
  if (!path.is_string()) return false;
  const std::string& text = path.get_ref<const std::string&>();
  if (text.empty() || text.front() != '/' || text.size() > 3000 || text.find('\0') != std::string::npos) return false;
  const std::string last = text.substr(text.rfind('/') + 1);
  return last.size() > 4 && last.compare(last.size() - 4, 4, ".mp4") == 0;
}

// Every status goes out through the event writer; a text it cannot encode
// would throw there.
void checkWritable(const json& status, std::size_t keys) {
  // The count is exact, so adding or dropping a status field means changing the number passed by
  // the caller too.
  FUZZ_CHECK(status.is_object() && status.size() == keys);
  FUZZ_CHECK(status["type"] == "recording");
  try {
    auto line = zorvane::eventLine(status);
    // No line at all is accepted here. A line that is returned has its only newline at the end, so
    // one status can't be read as two events.
    if (line) FUZZ_CHECK(!line->empty() && line->back() == '\n' && line->find('\n') == line->size() - 1);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "event line threw: %s\n", error.what());
    FUZZ_CHECK(false);
  }
}

// An absent key is nothing to check, but a value of the wrong type still is: it runs against the
// three fixed times, and both sides have to refuse it.
void checkTimestamp(const json& command, const char* key) {
  if (!command.contains(key)) return;
  const json& value = command[key];
  // Near the value itself, so that the 30 s and 0.05 s edges get reached.
  std::vector<double> nows = {0.0, 1000.0, 1e9};
  if (value.is_number()) {
    const double t = value.get<double>();
    // Each edge is tried on both sides. For a value of 1000, now at 1029.999 is inside the 30 s
    // and 1030.001 outside; 999.951 is inside the 0.05 s and 999.949 outside.
    nows.insert(nows.end(), {t, t + 30.0, t - 0.05, t + 29.999, t - 0.049, t + 30.001, t - 0.051});
  }
  for (double now : nows) {
    if (!std::isfinite(now)) continue;
    FUZZ_CHECK(zorvane::recordingTimestamp(value, now) == expectedTimestamp(value, now));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto command = zorvane::decodeRecordingCommand(bytes);

  // The last argument turns exceptions off, so malformed text gives a discarded value, which the
  // test below looks for.
  const json reference = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // The reader ends its input at a NUL byte; JSON itself has none, so one
  // anywhere makes the command invalid.
  const bool hasNul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end();
  // The order matters: the id is fetched as a string only once the value is known to be an object
  // with a string under that key.
  const bool decodable = !hasNul && !reference.is_discarded() && reference.is_object() && !reference.empty() &&
                         isStringMember(reference, "type") && isStringMember(reference, "id") &&
                         isHyphenatedUuid(reference["id"].get<std::string>());
  FUZZ_CHECK(command.has_value() == decodable);
  if (!command) return 0;

  const std::string id = (*command)["id"].get<std::string>();
  const auto profile = zorvane::RecordingProfile::parse(*command);
  const auto expected = expectedProfile(*command);
  FUZZ_CHECK(profile.has_value() == expected.has_value());
  if (profile) {
    FUZZ_CHECK(profile->resolution == expected->resolution && profile->width == expected->width &&
               profile->height == expected->height && profile->targetFPS == expected->targetFPS);
  }

  checkTimestamp(*command, "started_at");
  checkTimestamp(*command, "stopped_at");

  // A missing path becomes JSON null, which takes the same refusal as any other value that is not
  // a string.
  const json path = command->contains("path") ? (*command)["path"] : json();
  const bool destination = zorvane::isRecordingPath(path);
  FUZZ_CHECK(destination == expectedPath(path));

  const json rejection = zorvane::rejectionStatus(id, *command, "recording destination or state is invalid");
  // The rejection has its 10 keys whatever was wrong with the command, and a path that is not a
  // string is reported as "".
  checkWritable(rejection, 10);
  FUZZ_CHECK(rejection["id"] == id);
  FUZZ_CHECK(rejection["path"] == (path.is_string() ? path : json("")));
  // A starting status is built only from a profile and a path that were both accepted, since it
  // takes them as a plain string and a full profile.
  if (profile && destination) {
    const json starting = zorvane::startingStatus(id, path.get<std::string>(), *profile);
    checkWritable(starting, 14);
    FUZZ_CHECK(starting["target_fps"] == profile->targetFPS && starting["path"] == path);
  }

  // Messages are cut by characters, never inside one.
  const std::string cut = zorvane::cutMessage(id + (path.is_string() ? path.get<std::string>() : ""));
  // The path needn't be a valid destination here, so long and non-ASCII text reaches the cut. Half
  // a character left at the end would surface as a throw from the event writer.
  checkWritable(json{{"type", "recording"}, {"error", cut}}, 2);
  return 0;
}
