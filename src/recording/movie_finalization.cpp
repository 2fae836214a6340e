// Ending a take: the last sample, the move into place, and failures.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "protocol/encoder_failure.h"
#include "platform/files.h"
#include "recording/movie_recorder.h"

namespace zorvane {

namespace {

// The shortest last sample the file can hold: one tick of the movie clock.
constexpr double kMinimumEndDuration = 1.0 / kMovieTimescale;

constexpr char kRecoveredText[] =
    "Final filename was unavailable. Completed video saved at the recovery path shown.";
constexpr char kStagedText[] =
    "Final filename was unavailable. Completed video preserved at the staging path shown; rename it to .mp4.";

}  // namespace

void MovieRecorder::finish(double at, std::function<void()> completion, bool exactEnd) {
  {
    // Closed before the work is queued, so no sample slips in after the stop.
    std::lock_guard guard(lock_);
    accepting_ = false;
  }
  queue_->post([self = shared_from_this(), at, completion = std::move(completion), exactEnd] {
    try {
      self->completeFinish(at, exactEnd);
    } catch (const std::exception& error) {
      self->failure(EncoderFailure::status("recording finalization", exceptionStatus(error)).description());
    }
    if (completion) completion();
  });
}

void MovieRecorder::completeFinish(double at, bool exactEnd) {
  if (failed_) return;  // its "failed" has been reported already
  if (!writer_ || !held_ || !origin_) {
    failure("no camera frames were received for recording");
    return;
  }
  double origin = *origin_;
  // The latest picture shown, which with B-frames need not be the last
  // one decoded.
  const double lastAt = origin + latestPresented_;
  double duration;
  if (!startedAt_ && !exactEnd) {
    // Until the stop, but at least one frame interval past the start of the
    // last picture, so that it is seen at all.
    double lastFrameEnd = 1.0 / profile_.targetFPS + (lastAt - origin);
    double untilStop = at - origin;
    duration = lastFrameEnd <= untilStop ? untilStop : lastFrameEnd;
  } else {
    // The parent asked for an exact span, or an exact end, on its own clock.
    duration = std::max(at - origin, kMinimumEndDuration);
  }
  // The last sample lasts one frame interval in decode order; the writer's
  // end below shows the last picture until the stop and leaves out those
  // that lie wholly after it (and every later one no kept picture needs).
  if (auto failed = write(*held_, movieUnits(1.0 / profile_.targetFPS))) {
    failure(failed->description());
    return;
  }
  held_.reset();
  // Pictures captured after the stop may have been written before it was
  // acted on; ending the session takes out those the writer still holds.
  std::int64_t endTime = movieUnits(duration);
  Status ended = writer_->endSession(endTime);
  if (!ended.ok()) {
    failure(EncoderFailure::status("recording finalization", ended).description());
    return;
  }
  // The statuses tell what the file holds. Only a stop stamped further back
  // than the writer can reach leaves a longer movie, and more pictures.
  // Those pictures are lost to the take after reaching it: a stop at T
  // with a start at T for the next take (a split) counts them here, and
  // the next take never had them.
  const auto kept = static_cast<std::uint64_t>(writer_->sampleCount());
  if (kept < frames_) {
    std::lock_guard guard(lock_);
    dropped_ += frames_ - kept;
  }
  frames_ = kept;
  std::int64_t fileEnd = writer_->finishedDuration();
  if (fileEnd != endTime) duration = movieSeconds(fileEnd);
  status("finishing", duration, "", std::nullopt);
  // The writer ends the track at the duration, writes the index and fsyncs
  // the file before it reports success: only then may it take its final name.
  Status finished = writer_->finish(endTime);
  if (!finished.ok()) {
    failure(EncoderFailure::status("recording finalization", finished).description());
    return;
  }
  saveCompleted(duration);
}

void MovieRecorder::saveCompleted(double duration) {
  // Neither move replaces a file; each fsyncs the directory it lands in.
  // Everything of this take runs on its queue, so no abort can come between
  // a move and its "saved"; once that is out, later aborts are ignored.
  // Both within the directory the file was created in: a rename of the
  // folder, a link or a mount put in its place since, changes nothing.
  if (placeFile(name_).ok()) {
    completed_ = true;
    releaseFile();
    std::string saved = currentPath(name_);
    status("saved", duration, "", saved != path_ ? std::optional(saved) : std::nullopt);
    return;
  }
  Status recovered = placeFile(recoveryName_);
  if (recovered.ok()) {
    completed_ = true;
    releaseFile();
    status("saved", duration, kRecoveredText, currentPath(recoveryName_));
    return;
  }
  if (!namesFile(directory_.get(), stagingName_, file_.get())) {
    // The directory went away under the take, or another file holds the
    // staging name and the take's own could go nowhere: there is no file to
    // point the parent at, so the take has failed after all.
    failure(EncoderFailure::status("recording file move", recovered).description());
    return;
  }
  completed_ = true;
  releaseFile();
  status("saved", duration, kStagedText, currentPath(stagingName_));
}

Status MovieRecorder::placeFile(const std::string& name) {
  const int directory = directory_.get();
  const int file = file_.get();
  if (namesFile(directory, stagingName_, file)) {
    // The usual case, one atomic rename; the check after it catches a file
    // swapped in between the look and the rename, which goes back.
    Status moved = moveNoReplaceAt(directory, stagingName_, name);
    if (!moved.ok() || namesFile(directory, name, file)) return moved;
    (void)moveNoReplaceAt(directory, name, stagingName_);
  }
  // Renamed away, or replaced: a file that still has a name somewhere gets
  // this one too; one whose last name went lives on only in the open
  // descriptor, and is copied out of it.
  Status linked = linkOpenFile(file, directory, name);
  if (linked.ok() || linked.code == -EEXIST) return linked;
  return copyOpenFile(file, directory, name);
}

void MovieRecorder::releaseFile() { file_ = UniqueFd(); }

void MovieRecorder::abort(std::string message) {
  {
    std::lock_guard guard(lock_);
    accepting_ = false;
  }
  queue_->post([self = shared_from_this(), message = std::move(message)] { self->failure(message); });
}

void MovieRecorder::failure(const std::string& message) {
  // A take reports "failed" at most once, and never after its file is safe:
  // a late abort must not delete a saved movie.
  if (failed_ || completed_) return;
  failed_ = true;
  {
    std::lock_guard guard(lock_);
    accepting_ = false;
  }
  std::optional<std::string> preserved;
  if (writer_) {
    // What reached the disk is the parent's recording, whatever went wrong
    // after it: the held picture goes in too while the writer takes it, and
    // the file is finished in place where it can be, or left as fragments.
    bool kept = false;
    try {
      if (held_ && writer_->isReadyForMoreMediaData()) (void)write(*held_, movieUnits(1.0 / profile_.targetFPS));
      kept = writer_->preserve();
    } catch (const std::exception&) {
      // No memory for the index: the fragments on disk still play.
      writer_->cancel();
      kept = writer_->sampleCount() > 0;
    }
    // The statuses count what the kept file holds, not what was handed to
    // the writer: samples still gathered when a write failed never got in.
    frames_ = static_cast<std::uint64_t>(writer_->sampleCount());
    const int directory = directory_.get();
    if (kept) {
      // The staging name may lead to another file by now: the take's own
      // then goes to the recovery name. Nowhere to report when the
      // directory went away with the file in it.
      if (namesFile(directory, stagingName_, file_.get())) {
        preserved = currentPath(stagingName_);
      } else if (file_.valid() && placeFile(recoveryName_).ok()) {
        preserved = currentPath(recoveryName_);
      }
    } else if (namesFile(directory, stagingName_, file_.get())) {
      // Nothing but headers: only the staging file this take created is
      // removed, never one put in its place.
      (void)removeAt(directory, stagingName_);
    }
    if (!preserved) frames_ = 0;
  }
  releaseFile();
  held_.reset();
  status("failed", 0, message, std::nullopt, preserved);
}

}  // namespace zorvane
