#include "zorvane-feed/frame_source.h"

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "zorvane-client/child_process.h"

namespace zorvane::client {
namespace {

class PatternSource : public FrameSource {
 public:
  PatternSource(int width, int height) : pattern_(width, height) {}
  bool next(std::uint64_t counter, std::span<std::uint8_t> rgba) override {
    pattern_.render(counter, rgba);
    return true;
  }

 private:
  TestPattern pattern_;
};

class FfmpegSource : public FrameSource {
 public:
  explicit FfmpegSource(SpawnedChild child) : child_(child) {}
  ~FfmpegSource() override {
    ::close(child_.output);
    // We may stop before the file ends; ffmpeg would otherwise block on a
    // full pipe forever.
    ::kill(child_.pid, SIGTERM);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
  }
  bool next(std::uint64_t, std::span<std::uint8_t> rgba) override {
    return readFully(child_.output, rgba.data(), rgba.size());
  }

 private:
  SpawnedChild child_;
};

}  // namespace

std::unique_ptr<FrameSource> patternSource(int width, int height) {
  return std::make_unique<PatternSource>(width, height);
}

std::unique_ptr<FrameSource> ffmpegSource(const std::string& file, int width, int height, std::string& error) {
  SpawnRequest request;
  request.path = "ffmpeg";
  // "file:" keeps ffmpeg from reading the name as a protocol or device
  // ("concat:", "http://", "pipe:"), and an argument vector keeps any shell
  // out of it. vflip: the encoder wants the bottom row first.
  std::string filter = "vflip,scale=" + std::to_string(width) + ":" + std::to_string(height);
  request.arguments = {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", "file:" + file, "-an",
                       "-f", "rawvideo", "-pix_fmt", "rgba", "-vf", filter, "-"};
  request.pipeInput = false;
  auto child = spawnChild(request, error);
  if (!child) return nullptr;
  return std::make_unique<FfmpegSource>(*child);
}

}  // namespace zorvane::client
