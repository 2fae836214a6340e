// Milliseconds per frame of each step a 1920x1080 raw frame goes through:
// the conversion to 4:2:0 at its own size (on the state loop, once a frame
// for all sessions) and the encode (the shrink or fit into the session's
// picture and x264 on the session's worker, submission to output handler),
// for the stream and for each take size. Frames are fed one
// at a time, as the one-frame admission does, so these are the latencies the
// pipeline sees, not throughput.
//
//   zorvane-frame-bench CLIP.rgba [FRAMES]
//   zorvane-frame-bench --levels CLIP.rgba [FRAMES]   each take at each x264 analysis level
//
// CLIP is raw RGBA 1920x1080, rows reversed, as the parent writes it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec/compression_session.h"
#include <nlohmann/json.hpp>

#include "encoding/sessions.h"
#include "platform/event_loop.h"
#include "codec/take_levels.h"
#include "codec/x264_parameters.h"
#include "encoding/frame_converter.h"

namespace zorvane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
// The first pictures pay for the encoder's start; they say nothing about the
// steady state.
constexpr int kWarmUp = 10;

struct Case {
  const char* label;
  int width;
  int height;
  bool recording;
  int fps;
};

constexpr Case kCases[] = {
    {"stream 640x360", 640, 360, false, 60},
    {"take 1080x720", 1080, 720, true, 60},
    {"take 1920x1080", 1920, 1080, true, 30},
};

double milliseconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

std::vector<RawFrame> loadFrames(const std::string& path, int count) {
  std::ifstream file(path, std::ios::binary);
  std::vector<RawFrame> frames;
  for (int index = 0; index < count; ++index) {
    auto pixels = std::make_shared<PixelBytes>(kFrameBytes);
    if (!file.read(reinterpret_cast<char*>(pixels->data()), static_cast<std::streamsize>(kFrameBytes))) break;
    frames.push_back(frameOfBytes(kWidth, kHeight, static_cast<std::uint64_t>(index + 1), std::move(pixels)));
  }
  return frames;
}

// A take's session as the encoder makes one, held at one analysis level.
Result<std::shared_ptr<CompressionSession>> takeAtLevel(const Case& kind, int level) {
  auto created = CompressionSession::create(kind.width, kind.height);
  if (!created.ok()) return created.status();
  SessionProperties properties;
  properties.profile = EncoderProfile::kHigh;
  properties.expectedFrameRate = kind.fps;
  properties.maxKeyFrameInterval = kind.fps;
  properties.averageBitRate = 12000000;
  properties.analysisLevel = level;
  if (Status status = created.value()->setProperties(properties); !status.ok()) return status;
  if (Status status = created.value()->prepareToEncodeFrames(); !status.ok()) return status;
  return created.value();
}

int run(const std::string& clip, int count, bool levels) {
  const std::vector<RawFrame> frames = loadFrames(clip, count);
  if (frames.size() <= kWarmUp) {
    std::fprintf(stderr, "frame bench: %s holds fewer than %d 1920x1080 RGBA frames\n", clip.c_str(), kWarmUp + 1);
    return 1;
  }
  FrameConverter converter;

  std::printf("%-26s  %-28s  %-28s\n", "session", "conversion ms p50 / p90", "encode ms p50 / p90");
  std::vector<std::pair<Case, int>> plan;  // the case and its level, -1 as the encoder chooses
  for (const Case& kind : kCases) {
    if (!levels) {
      plan.emplace_back(kind, -1);
    } else if (kind.recording) {
      for (int level = 0; level < kTakeLevelCount; ++level) plan.emplace_back(kind, level);
    }
  }
  for (const auto& [kind, level] : plan) {
    std::shared_ptr<CompressionSession> session;
    std::string label = kind.label;
    if (level < 0) {
      auto made = compressionSession(kind.width, kind.height, kind.recording, kind.fps);
      if (!made.ok()) {
        std::fprintf(stderr, "frame bench: %s: %s\n", kind.label, made.failure().description().c_str());
        return 1;
      }
      session = made.value();
    } else {
      auto made = takeAtLevel(kind, level);
      if (!made.ok()) {
        std::fprintf(stderr, "frame bench: %s: session failed (%d)\n", kind.label, made.status().code);
        return 1;
      }
      session = made.value();
      label += std::string(" ") + kTakeLevelPresets[level];
    }
    std::vector<double> conversion;
    std::vector<double> encode;
    std::mutex mutex;
    std::condition_variable done;
    for (std::size_t index = 0; index < frames.size(); ++index) {
      const auto start = std::chrono::steady_clock::now();
      auto converting = converter.convert(frames[index]);
      const auto converted = std::chrono::steady_clock::now();
      if (!converting.ok()) {
        std::fprintf(stderr, "frame bench: %s: %s\n", kind.label, converting.failure().description().c_str());
        return 1;
      }
      bool finished = false;
      Status outcome;
      std::chrono::steady_clock::time_point out;
      Status submitted = session->encode(
          static_cast<std::int64_t>(index + 1), kind.fps, index == 0,
          [&](Status status, std::uint32_t, std::shared_ptr<const EncodedSample>) {
            std::lock_guard lock(mutex);
            out = std::chrono::steady_clock::now();
            outcome = status;
            finished = true;
            done.notify_one();
          },
          [frame = converting.value(), fit = kind.recording](const PlanarView& picture) {
            return drawConverted(*frame, picture, fit);
          });
      if (!submitted.ok()) {
        std::fprintf(stderr, "frame bench: %s: submission failed (%d)\n", kind.label, submitted.code);
        return 1;
      }
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return finished; });
      if (!outcome.ok()) {
        std::fprintf(stderr, "frame bench: %s: encoding failed (%d)\n", kind.label, outcome.code);
        return 1;
      }
      if (index >= kWarmUp) {
        conversion.push_back(milliseconds(converted - start));
        encode.push_back(milliseconds(out - converted));
      }
    }
    session->invalidate();
    char converted[64];
    char encoded[64];
    std::snprintf(converted, sizeof converted, "%.2f / %.2f", percentile(conversion, 0.5), percentile(conversion, 0.9));
    std::snprintf(encoded, sizeof encoded, "%.2f / %.2f", percentile(encode, 0.5), percentile(encode, 0.9));
    std::printf("%-26s  %-28s  %-28s\n", label.c_str(), converted, encoded);
  }
  return 0;
}

}  // namespace
}  // namespace zorvane

namespace zorvane {
namespace {

// The sessions' x264 parameters as the encoder works them out, as JSON, for
// the bench to give its ffmpeg peer the same: each kind's preset, switches,
// bit rate and VBV, and the sliced threads of each size on 1 to 16 usable
// CPUs. The switches are a take's as it opens on fewer CPUs than its analysis
// adapts on: the peer holds one preset for a whole take.
// What a session opens with beyond its kind's switches, as x264's own option
// names: on 4 or more CPUs a take's start level, below that the fixed
// settings (with sub-pixel refinement for the smaller takes on 2 or 3).
nlohmann::json analysisOf(const x264_param_t& params) {
  static constexpr const char* kSearch[] = {"dia", "hex", "umh", "esa", "tesa"};
  const auto& analyse = params.analyse;
  std::string partitions;
  for (auto [flag, name] : {std::pair{X264_ANALYSE_I4x4, "i4x4"}, std::pair{X264_ANALYSE_I8x8, "i8x8"},
                            std::pair{X264_ANALYSE_PSUB16x16, "p8x8"}, std::pair{X264_ANALYSE_PSUB8x8, "p4x4"}}) {
    if (analyse.inter & flag) partitions += (partitions.empty() ? "" : ",") + std::string(name);
  }
  return {
      {"cabac", params.b_cabac},
      {"subme", analyse.i_subpel_refine},
      {"me", kSearch[std::clamp(analyse.i_me_method, 0, 4)]},
      {"merange", analyse.i_me_range},
      {"ref", params.i_frame_reference},
      {"trellis", analyse.i_trellis},
      {"partitions", partitions.empty() ? "none" : partitions},
      {"psy", analyse.b_psy},
      {"psy-rd", std::to_string(analyse.f_psy_rd) + "," + std::to_string(analyse.f_psy_trellis)},
      {"mixed-refs", analyse.b_mixed_references},
      {"fast-pskip", analyse.b_fast_pskip},
      {"dct-decimate", analyse.b_dct_decimate},
      {"aq-mode", params.rc.i_aq_mode},
      {"aq-strength", params.rc.f_aq_strength},
  };
}

int printSettings() {
  struct Kind {
    const char* name;
    bool recording;
    int width;
    int height;
  };
  constexpr Kind kKinds[] = {
      {"stream", false, 640, 360},
      {"take", true, 1080, 720},
      {"take", true, 1920, 1080},
  };
  constexpr int kRate = 60;
  nlohmann::json settings;
  for (const Kind& kind : kKinds) {
    const SessionProperties properties = sessionProperties(kind.recording, kRate);
    nlohmann::json threads = nlohmann::json::array();
    nlohmann::json analysis = nlohmann::json::array();
    for (int cores = 1; cores <= 16; ++cores) {
      auto made = x264Parameters(properties, kind.width, kind.height, cores);
      if (!made.ok()) {
        std::fprintf(stderr, "frame bench: %s %dx%d: parameters refused (%d)\n", kind.name, kind.width, kind.height,
                     made.status().code);
        return 1;
      }
      const x264_param_t& params = made.value().params;
      threads.push_back(params.i_threads);
      analysis.push_back(analysisOf(params));
      if (cores == 1 && !settings.contains(kind.name)) {
        const EncoderKindSettings& named = encoderKindSettings(kind.recording);
        settings[kind.name] = {
            {"preset", named.preset},
            {"profile", named.profile},
            {"cabac", params.b_cabac != 0},
            {"transform8x8", params.analyse.b_transform_8x8 != 0},
            {"deblock", params.b_deblocking_filter != 0},
            {"vbvSeconds", static_cast<double>(params.rc.i_vbv_buffer_size) / params.rc.i_vbv_max_bitrate},
            {"bitrate", params.rc.i_bitrate * 1000},
        };
      }
    }
    const std::string size = std::to_string(kind.width) + "x" + std::to_string(kind.height);
    settings["threads"][size] = threads;
    settings["analysis"][size] = analysis;
  }
  std::printf("%s\n", settings.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace zorvane

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: zorvane-frame-bench --settings | [--levels] CLIP.rgba [FRAMES]\n";
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(kUsage, stdout);
    std::fputs("Prints the milliseconds per frame of the conversion and the encode of each session, from\n"
               "CLIP.rgba (raw 1920x1080 RGBA, rows reversed; FRAMES at least 11, default 120). --levels\n"
               "times each take size at each analysis level; --settings prints the encoders' settings.\n"
               "Exit status: 0 done, 1 the clip could not be used, 2 a usage error.\n",
               stdout);
    return 0;
  }
  if (arguments.size() == 1 && arguments[0] == "--settings") return zorvane::printSettings();
  const bool levels = !arguments.empty() && arguments[0] == "--levels";
  if (levels) arguments.erase(arguments.begin());
  // A clip's name never starts with a dash here: anything that does is an
  // option this tool does not have.
  for (const std::string& argument : arguments) {
    if (argument.size() > 1 && argument[0] == '-') {
      std::fprintf(stderr, "zorvane-frame-bench: unknown option %s (see --help)\n", argument.c_str());
      return 2;
    }
  }
  if (arguments.empty() || arguments.size() > 2) {
    std::fprintf(stderr, "zorvane-frame-bench: expected CLIP.rgba [FRAMES] (see --help)\n");
    return 2;
  }
  int count = 120;
  if (arguments.size() == 2) {
    char* end = nullptr;
    long value = std::strtol(arguments[1].c_str(), &end, 10);
    if (arguments[1].empty() || *end != '\0' || value < 11 || value > 1000000) {
      std::fprintf(stderr, "zorvane-frame-bench: FRAMES: expected a whole number, 11 or more, got '%s'\n",
                   arguments[1].c_str());
      return 2;
    }
    count = static_cast<int>(value);
  }
  return zorvane::run(arguments[0], count, levels);
}
