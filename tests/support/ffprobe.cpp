/*
 * Runs external media tools on a movie file and turns what they print into values a test can
 * compare. Each check goes through runTool, which collects both output streams under one deadline
 * and separates a tool that could not finish from one that exited with an error. The probes parse
 * JSON, the playback checks return an error text that is empty on success, and the picture and
 * header readers take raw pixels or log lines. firstPicture relies on probeMovie for the size it
 * needs to interpret the pixels.
 */
#include "support/ffprobe.h"

#include "zorvane-client/child_process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace zorvane::test {
namespace {

// Generous for a loaded 2-core machine; only a hung tool comes near it.
constexpr auto kToolTimeout = std::chrono::seconds(120);

}  // namespace

// The list must hold at least the program name. `ran` becomes true only when the tool exited by
// itself, whatever its exit code; a failed start, a timeout or a death by signal leaves it false
// with the reason in `failure`. Callers therefore check `ran` before `exitCode`.
ToolOutput runTool(const std::vector<std::string>& arguments) {
  ToolOutput result;
  client::SpawnRequest request;
  request.path = arguments[0];
  request.arguments.assign(arguments.begin() + 1, arguments.end());
  request.pipeInput = false;
  request.pipeError = true;
  std::string error;
  auto child = client::spawnChild(request, error);
  if (!child) {
    result.failure = error;
    return result;
  }
  const pid_t pid = child->pid;
  int outPipe[2] = {child->output, -1};
  int errPipe[2] = {child->error, -1};

  // Both pipes at once, so a tool filling one while we wait on the other
  // cannot stall.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  while (open > 0) {
    // The time left is worked out anew on each round, so a tool that keeps printing cannot extend
    // its total allowance. A poll that times out finds no revents set, and the next round ends
    // here.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.failure = arguments[0] + ": timed out";
      kill(pid, SIGKILL);
      break;
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.failure = std::string("poll: ") + std::strerror(errno);
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any revents bit leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
      // and the read then returns 0 and marks the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe no longer wakes the loop, and
        // the cleanup below does not close it twice.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(chunk, static_cast<std::size_t>(got));
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  // The child is reaped after a kill too, or it would stay behind as a zombie.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout or poll error is kept as the reason; otherwise our own SIGKILL would be reported as
  // the tool's end.
  if (!result.failure.empty()) return result;
  if (WIFEXITED(status)) {
    result.ran = true;
    result.exitCode = WEXITSTATUS(status);
  } else {
    result.failure = arguments[0] + ": ended by signal " + std::to_string(WTERMSIG(status));
  }
  return result;
}

namespace {

// ffprobe prints most numbers as strings ("nb_frames": "30") and some as
// numbers; take either.
std::int64_t integerField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return -1;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return -1;
  const std::string& text = it->get_ref<const std::string&>();
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // The entire text must be consumed: "30" gives 30, while "30.5" stops at the point and "N/A" at
  // its first letter, so both give -1.
  return (end && *end == '\0' && !text.empty()) ? value : -1;
}

std::string stringField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

// Reports `ok` only when ffprobe exits with 0, prints a JSON object and writes nothing to its
// error output. A file without streams can still be `ok`, so callers check `streams` before
// indexing it.
ProbeResult probeMovie(const std::string& path) {
  ProbeResult result;
  // With -count_frames ffprobe reads the whole movie and fills nb_read_frames, which can be
  // compared with the nb_frames the container states. The "file:" prefix keeps a colon in the path
  // from being taken for a protocol.
  ToolOutput tool = runTool({"ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format",
                             "-count_frames", "-i", "file:" + path});
  if (!tool.ran) {
    result.error = tool.failure;
    return result;
  }
  if (tool.exitCode != 0) {
    result.error = "ffprobe exited with " + std::to_string(tool.exitCode) + ": " + tool.err;
    return result;
  }
  // Parsing with exceptions off yields a discarded value for bad text, which the check below turns
  // into an ordinary error.
  auto json = nlohmann::json::parse(tool.out, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    result.error = "ffprobe printed no JSON object: " + tool.out;
    return result;
  }
  if (auto format = json.find("format"); format != json.end() && format->is_object()) {
    result.formatName = stringField(*format, "format_name");
    result.formatDuration = stringField(*format, "duration");
  }
  if (auto streams = json.find("streams"); streams != json.end() && streams->is_array()) {
    for (const auto& entry : *streams) {
      if (!entry.is_object()) continue;
      ProbedStream stream;
      stream.codecType = stringField(entry, "codec_type");
      stream.codecName = stringField(entry, "codec_name");
      stream.profile = stringField(entry, "profile");
      stream.width = static_cast<int>(integerField(entry, "width"));
      stream.height = static_cast<int>(integerField(entry, "height"));
      stream.timeBase = stringField(entry, "time_base");
      stream.durationTs = integerField(entry, "duration_ts");
      stream.duration = stringField(entry, "duration");
      stream.frameCount = integerField(entry, "nb_frames");
      stream.readFrameCount = integerField(entry, "nb_read_frames");
      result.streams.push_back(std::move(stream));
    }
  }
  // Warnings at -v error still mean something is wrong with the file.
  if (!tool.err.empty()) {
    // The streams parsed above stay in the result, so a test can still print them although `ok` is
    // false.
    result.error = "ffprobe: " + tool.err;
    return result;
  }
  result.ok = true;
  return result;
}

std::string ffmpegDecodeErrors(const std::string& path) {
  // By default the null output re-times pictures to the SPS frame rate, and
  // two of ours closer than one of its slots then share a time stamp, which it
  // reports about its own output. Keeping the file's time base leaves only
  // what reading and decoding the file finds.
  ToolOutput tool = runTool({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-xerror", "-i", "file:" + path,
                             "-enc_time_base", "-1", "-f", "null", "-"});
  // A tool that never ran must not look like a file without errors, so its failure text is
  // returned in place of an empty string.
  if (!tool.ran) return tool.failure;
  std::string said = tool.err + tool.out;
  if (tool.exitCode != 0) said += "ffmpeg exited with " + std::to_string(tool.exitCode);
  return said;
}

std::string gstreamerPlayErrors(const std::string& path) {
  // location= takes the path as it is, with no URI parsing.
  ToolOutput tool = runTool({"gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "qtdemux", "!", "h264parse",
                             "!", "avdec_h264", "!", "fakesink"});
  if (!tool.ran) return tool.failure;
  // An exit code of 0 is not enough: an ERROR in the messages also counts as a failure. Other
  // messages on the error output are tolerated when the exit code is 0.
  if (tool.exitCode == 0 && tool.err.find("ERROR") == std::string::npos) return "";
  return "gst-launch-1.0 exited with " + std::to_string(tool.exitCode) + ": " + tool.err + tool.out;
}

MediaInfo mediainfo(const std::string& path) {
  MediaInfo info;
  ToolOutput tool = runTool({"mediainfo", "--Output=JSON", path});
  if (!tool.ran || tool.exitCode != 0) {
    info.error = tool.ran ? "mediainfo exited with " + std::to_string(tool.exitCode) + ": " + tool.err : tool.failure;
    return info;
  }
  auto json = nlohmann::json::parse(tool.out, nullptr, false);
  // The order matters: a discarded or non-object value stops at the first test, before
  // json["media"] is looked up.
  if (!json.is_object() || !json.contains("media") || !json["media"].contains("track")) {
    info.error = "mediainfo printed no tracks: " + tool.out;
    return info;
  }
  for (const auto& track : json["media"]["track"]) {
    std::string type = track.value("@type", "");
    if (type == "General") {
      info.format = track.value("Format", "");
      info.writingApplication = track.value("Encoded_Application", "");
    } else if (type == "Video") {
      info.videoFormat = track.value("Format", "");
      // The count is read as a string, and the default "-1" makes a missing field come out as -1
      // instead of as an empty movie.
      info.frameCount = std::atoll(track.value("FrameCount", "-1").c_str());
      info.duration = track.value("Duration", "");
    }
  }
  // AVC is the name mediainfo gives to H.264, so a video track in another format fails here.
  info.ok = info.videoFormat == "AVC";
  if (!info.ok) info.error = "mediainfo found no AVC video track: " + tool.out;
  return info;
}

// Averages red, green and blue separately over the rectangle. The rectangle must lie inside the
// picture and have a positive width and height, because neither is checked.
std::array<double, 3> RgbPicture::mean(int x, int y, int w, int h) const {
  std::array<double, 3> sum{};
  for (int row = y; row < y + h; ++row)
    for (int column = x; column < x + w; ++column)
      for (int c = 0; c < 3; ++c) sum[c] += rgb[(static_cast<std::size_t>(row) * width + column) * 3 + c];
  for (double& value : sum) value /= static_cast<double>(w) * h;
  return sum;
}

RgbPicture firstPicture(const std::string& path) {
  RgbPicture picture;
  ProbeResult probe = probeMovie(path);
  if (!probe.ok || probe.streams.empty()) {
    picture.error = "ffprobe: " + probe.error;
    return picture;
  }
  // The first stream is taken to be the video.
  picture.width = probe.streams[0].width;
  picture.height = probe.streams[0].height;
  ToolOutput tool = runTool({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", "file:" + path, "-frames:v",
                             "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  // Raw video carries no header, so the byte count is what shows that the output matches the
  // probed size: 64 by 64 must give exactly 12288 bytes.
  std::size_t expected = static_cast<std::size_t>(picture.width) * picture.height * 3;
  if (!tool.ran || tool.exitCode != 0 || tool.out.size() != expected) {
    picture.error = "ffmpeg gave " + std::to_string(tool.out.size()) + " bytes of " + std::to_string(expected) + ": " +
                    tool.err + tool.failure;
    return picture;
  }
  picture.rgb.assign(tool.out.begin(), tool.out.end());
  return picture;
}

// Returns the fields of the first sequence parameter set by name, or an empty map when ffmpeg
// fails. If a name occurs more than once, the last value stays.
std::map<std::string, std::int64_t> sequenceHeaderFields(const std::string& path) {
  // No "-v error" here: trace_headers writes its lines at info level, and that option would
  // silence them. Copying the stream means the headers are the file's own, not those of a new
  // encode.
  ToolOutput tool = runTool({"ffmpeg", "-nostdin", "-hide_banner", "-i", "file:" + path, "-c:v", "copy", "-bsf:v",
                             "trace_headers", "-frames:v", "1", "-f", "null", "-"});
  std::map<std::string, std::int64_t> fields;
  if (!tool.ran || tool.exitCode != 0) return fields;
  // "[trace_headers @ 0x...] 156         fixed_frame_rate_flag      0 = 0"
  bool inside = false;
  std::size_t start = 0;
  const std::string& text = tool.err;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find("trace_headers") == std::string::npos) continue;
    if (line.find("Sequence Parameter Set") != std::string::npos) {
      // A second sequence parameter set ends the search, so its values cannot replace those of the
      // first.
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.find("Parameter Set") != std::string::npos || line.find("Slice") != std::string::npos) break;
    char name[128];
    long long value = 0;
    // The first "] " closes the log prefix; a later one may belong to an indexed field name.
    const std::size_t bracket = line.find("] ");
    if (bracket == std::string::npos) continue;
    const std::size_t equals = line.rfind(" = ");
    if (equals == std::string::npos) continue;
    // In the sample line above, %*d skips the position 156 and the name follows; the value 0 comes
    // from after the last " = ". The width 127 leaves room for the terminator in `name`.
    if (std::sscanf(line.c_str() + bracket + 2, "%*d %127s", name) != 1) continue;
    if (std::sscanf(line.c_str() + equals + 3, "%lld", &value) != 1) continue;
    fields[name] = value;
  }
  return fields;
}

// Gives seconds with six decimals, for comparison with the duration text ffprobe prints: 1001
// ticks at 30000 per second give "0.033367".
std::string ffprobeSeconds(std::int64_t ticks, std::int64_t timescale) {
  char text[64];
  // Multiplying by the reciprocal can differ from a direct division in the last bit, which may
  // change the rounded digits, so the form of this expression matters.
  std::snprintf(text, sizeof text, "%f", static_cast<double>(ticks) * (1.0 / static_cast<double>(timescale)));
  return text;
}

}  // namespace zorvane::test
