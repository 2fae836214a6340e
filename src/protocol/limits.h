// Process-wide limits, in force from the first instruction on.
#pragma once

#include <cstdint>

namespace zorvane {

constexpr std::int64_t kMaximumRawPixels = 2073600;         // 1920 x 1080
constexpr std::int64_t kMaximumRawBytes = 8294400;          // kMaximumRawPixels x 4
constexpr std::int64_t kMaximumPacketBytes = 2097152;       // 2 MiB
constexpr std::int64_t kMaximumLineBytes = 4096;
constexpr double kAcknowledgementTimeout = 0.5;             // seconds
constexpr std::int64_t kMaximumUnacknowledgedFrames = 6;
constexpr int kMirroredRecordingWidth = 1080;
constexpr int kMirroredRecordingHeight = 720;

}  // namespace zorvane
