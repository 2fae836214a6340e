#include "recording/recording_profile.h"

#include <cmath>

#include "protocol/limits.h"

namespace zorvane {

namespace {

struct ProfileSize {
  const char* resolution;
  int width;
  int height;
};

constexpr ProfileSize kProfileSizes[] = {
    {"640x360", 640, 360},
    {"1080x720", kMirroredRecordingWidth, kMirroredRecordingHeight},
    {"1920x1080", 1920, 1080},
};

constexpr int kTargetRates[] = {15, 30, 45, 60};

// A JSON number (booleans are a type of their own in nlohmann) equal to one of
// the rates the recording session supports; 30.0 counts as 30.
std::optional<int> targetRate(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  double rate = value.get<double>();
  if (!std::isfinite(rate)) return std::nullopt;
  for (int candidate : kTargetRates) {
    if (rate == candidate) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<RecordingProfile> RecordingProfile::parse(const nlohmann::json& command) {
  if (!command.is_object()) return std::nullopt;
  auto resolution = command.find("resolution");
  auto rate = command.find("target_fps");
  if (resolution == command.end() && rate == command.end()) {
    return RecordingProfile{"1080x720", kMirroredRecordingWidth, kMirroredRecordingHeight, 60};
  }
  // One key without the other is a parent that half-knows the protocol:
  // refuse rather than guess the missing half.
  if (resolution == command.end() || rate == command.end()) return std::nullopt;
  if (!resolution->is_string()) return std::nullopt;
  auto fps = targetRate(*rate);
  if (!fps) return std::nullopt;
  const std::string& label = resolution->get_ref<const std::string&>();
  for (const ProfileSize& size : kProfileSizes) {
    if (label == size.resolution) return RecordingProfile{label, size.width, size.height, *fps};
  }
  return std::nullopt;
}

}  // namespace zorvane
