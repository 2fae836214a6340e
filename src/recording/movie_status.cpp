// The status objects of a take that the parent sees: its progress while it
// records, at most once a second, and every status line's keys and counts.
#include <algorithm>
#include <cstdint>

#include "protocol/event_line.h"
#include "recording/movie_recorder.h"

namespace zorvane {

namespace {

constexpr double kProgressInterval = 1.0;

}  // namespace

void MovieRecorder::reportProgress() {
  queue_->post([self = shared_from_this()] {
    bool accepting;
    {
      std::lock_guard guard(self->lock_);
      accepting = self->accepting_;
    }
    if (!accepting || self->failed_ || !self->writer_ || !self->writer_->isWriting()) return;
    double now = self->clock_.now();
    if (now - self->lastProgressReport_ < kProgressInterval) return;
    self->lastProgressReport_ = now;
    self->status("recording", self->writtenDuration_, "", std::nullopt);
  });
}

void MovieRecorder::status(const std::string& state, double duration, const std::string& error,
                           const std::optional<std::string>& outputPath,
                           const std::optional<std::string>& preservedPath) {
  std::uint64_t dropped;
  std::uint64_t throttled;
  std::uint64_t replaced;
  {
    std::lock_guard guard(lock_);
    dropped = dropped_;
    throttled = throttled_;
    replaced = replaced_;
  }
  // A final status counts the movie's last second; one while recording, the
  // last second written so far.
  const bool ended = state == "finishing" || state == "saved";
  const std::int64_t movieEnd =
      ended ? movieUnits(duration) : (writer_ ? writer_->finishedDuration() : movieUnits(writtenDuration_));
  const std::uint64_t recent = recentFps(clock_.now(), movieEnd);
  nlohmann::json object = {
      {"type", "recording"},
      {"id", id_},
      {"state", state},
      {"path", pathText(outputPath.value_or(path_))},
      {"frames", frames_},
      {"dropped", dropped},
      {"duration", duration},
      {"target_fps", profile_.targetFPS},
      {"recent_fps", recent},
      {"throttled", throttled},
      {"replaced", replaced},
      {"width", width_},
      {"height", height_},
      {"error", cutMessage(error)},
  };
  if (preservedPath) object["preserved_path"] = pathText(*preservedPath);
  if (report_) report_(std::move(object));
}

}  // namespace zorvane
