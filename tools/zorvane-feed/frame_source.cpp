#include "zorvane-feed/frame_source.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>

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
  FfmpegSource(SpawnedChild child, std::string file) : child_(child), file_(std::move(file)) {}
  ~FfmpegSource() override {
    ::close(child_.output);
    if (reaped_) return;
    // We may stop before the file ends; ffmpeg would otherwise block on a
    // full pipe forever.
    ::kill(child_.pid, SIGTERM);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
  }
  bool next(std::uint64_t, std::span<std::uint8_t> rgba) override {
    if (reaped_) return false;
    if (readFully(child_.output, rgba.data(), rgba.size())) {
      ++frames_;
      return true;
    }
    // The end of its output: ffmpeg is done, one way or the other.
    int status = 0;
    while (::waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failure_ = "ffmpeg could not decode " + file_ + " (see its message above)";
    } else if (frames_ == 0) {
      failure_ = file_ + " holds no video frame";
    }
    return false;
  }
  std::string failure() override { return failure_; }

 private:
  SpawnedChild child_;
  std::string file_;
  std::uint64_t frames_ = 0;
  bool reaped_ = false;
  std::string failure_;
};

}  // namespace

std::unique_ptr<FrameSource> patternSource(int width, int height) {
  return std::make_unique<PatternSource>(width, height);
}

std::unique_ptr<FrameSource> ffmpegSource(const std::string& file, int width, int height, std::string& error) {
  // Said here, in our words, rather than as a run of no frames.
  int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) {
    error = "cannot read --input " + file + ": " + std::strerror(errno);
    return nullptr;
  }
  ::close(probe);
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
  return std::make_unique<FfmpegSource>(*child, file);
}

}  // namespace zorvane::client
