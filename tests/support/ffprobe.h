// Asks FFmpeg's own tools about a file we wrote: ffprobe for what the
// container says and what a full read finds, ffmpeg for whether it decodes.
// The tools run from PATH with an argument vector, never through a shell,
// and are handed "file:" + path so that no path reads as another protocol.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zorvane::test {

struct ProbedStream {
  std::string codecType;  // "video"
  std::string codecName;  // "h264"
  std::string profile;    // "High", "Constrained Baseline", ...
  int width = 0;
  int height = 0;
  std::string timeBase;              // "1/60000"
  std::int64_t durationTs = -1;      // in timeBase units; -1 when absent
  std::string duration;              // seconds, as ffprobe prints them
  std::int64_t frameCount = -1;      // nb_frames: what the container lists
  std::int64_t readFrameCount = -1;  // nb_read_frames: what a full read found
};

struct ProbeResult {
  bool ok = false;
  std::string error;  // why ffprobe failed or could not be understood
  std::string formatName;
  std::string formatDuration;
  std::vector<ProbedStream> streams;
};

struct ToolOutput {
  bool ran = false;
  int exitCode = -1;
  std::string out;
  std::string err;
  std::string failure;  // why the tool did not run to an exit status
};

// Runs a tool from PATH with no shell, standard input from /dev/null.
ToolOutput runTool(const std::vector<std::string>& arguments);

// ffprobe -of json -show_streams -show_format -count_frames.
ProbeResult probeMovie(const std::string& path);

// Everything `ffmpeg -v error -i path -enc_time_base -1 -f null -` prints,
// plus a note when it fails or cannot run: empty means the file decodes
// cleanly to its end, whatever the spacing of its pictures.
std::string ffmpegDecodeErrors(const std::string& path);

// Empty when GStreamer plays the file through qtdemux, h264parse and
// avdec_h264 to its end; otherwise what it said.
std::string gstreamerPlayErrors(const std::string& path);

struct MediaInfo {
  bool ok = false;
  std::string error;
  std::string format;              // "MPEG-4"
  std::string writingApplication;  // the encoder tag
  std::string videoFormat;         // "AVC"
  std::int64_t frameCount = -1;
  std::string duration;  // seconds, as mediainfo prints them
};

MediaInfo mediainfo(const std::string& path);

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, top row first
  std::string error;
  // Mean R, G, B over [x, x + w) x [y, y + h).
  std::array<double, 3> mean(int x, int y, int w, int h) const;
};

// The movie's first picture as FFmpeg decodes it, in RGB.
RgbPicture firstPicture(const std::string& path);
// The syntax elements of the first sequence parameter set in a file, by name,
// as ffmpeg's trace_headers filter reads them; empty when it cannot.
std::map<std::string, std::int64_t> sequenceHeaderFields(const std::string& path);

// ffprobe's way of printing seconds (six decimals), for exact comparisons.
std::string ffprobeSeconds(std::int64_t ticks, std::int64_t timescale);

}  // namespace zorvane::test
