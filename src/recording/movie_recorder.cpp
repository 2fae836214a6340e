#include "recording/movie_recorder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>

#include "platform/clock.h"
#include "platform/files.h"
#include "recording/recording_command.h"

namespace zorvane {

namespace {

// Also its thread's name, and so the name of the syncer it starts.
constexpr char kQueueLabel[] = "take-queue";
// A sample whose successor carries the same capture time still shows for a
// moment rather than not at all.
constexpr double kMinimumSampleDuration = 1.0 / 600;
constexpr double kRecentWindow = 1.0;
// Samples queued for the disk at most: an encoder's held pictures, which
// all come out at the stop, and a few more.
constexpr std::int64_t kMaximumPending = 48;


// A name longer than NAME_MAX cannot be created at all.
std::string fittingName(std::string described, std::string shortForm) {
  return described.size() <= NAME_MAX ? described : shortForm;
}

std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string directoryOf(const std::string& path) {
  std::string directory = std::filesystem::path(path).parent_path().string();
  return directory.empty() ? "/" : directory;
}

}  // namespace

std::string stagingPath(const std::string& path, const std::string& id) {
  // The short form ends in ".partial" after the bare id, where a described
  // name has ".mp4." before the id: the two can never meet.
  std::string name = fittingName(lastComponent(path) + "." + id + ".partial", id + ".partial");
  return (std::filesystem::path(path).parent_path() / name).string();
}

std::string recoveryPath(const std::string& path, const std::string& id) {
  std::filesystem::path destination(path);
  std::string name = fittingName(destination.stem().string() + ".recovered-" + id + ".mp4", "recovered-" + id + ".mp4");
  return (destination.parent_path() / name).string();
}

MovieRecorder::MovieRecorder(std::string id, std::string path, std::optional<double> startedAt,
                             RecordingProfile profile, Report report, std::uint64_t serial, const Clock& clock)
    : id_(std::move(id)),
      serial_(serial),
      clock_(clock),
      path_(std::move(path)),
      startedAt_(startedAt),
      profile_(std::move(profile)),
      cadence_{profile_.targetFPS},
      queue_(std::make_unique<SerialQueue>(kQueueLabel)),
      staging_(stagingPath(path_, id_)),
      name_(lastComponent(path_)),
      stagingName_(lastComponent(staging_)),
      recoveryName_(lastComponent(recoveryPath(path_, id_))),
      report_(std::move(report)) {}

std::string MovieRecorder::currentPath(const std::string& name) const {
  // The parent's own spelling, "/a//b/../take.mp4" included: it names the
  // file as long as nothing moved, and it is what the parent knows.
  std::string given = path_.substr(0, path_.rfind('/') + 1) + name;
  if (!directory_.valid()) return given;
  auto directory = directoryPath(directory_.get());
  if (!directory || directory == openedAt_) return given;
  return *directory == "/" ? "/" + name : *directory + "/" + name;
}

bool MovieRecorder::append(std::shared_ptr<const EncodedSample> sample, double capturedAt, double decodedAt,
                           bool keyframe) {
  {
    std::lock_guard guard(lock_);
    // A backlog past what an encoder lets out at once at its stop (the
    // pictures it held for B-frames) means the disk is behind: refuse now
    // rather than let memory and latency grow.
    bool refuse = (startedAt_ && *startedAt_ > capturedAt) || !accepting_ || pending_ >= kMaximumPending ||
                  (waitingIDR_ && !keyframe);
    if (refuse) {
      ++dropped_;
      waitingIDR_ = true;
      return false;
    }
    if (keyframe) waitingIDR_ = false;
    ++pending_;
  }
  queue_->post([self = shared_from_this(), sample = std::move(sample), capturedAt, decodedAt]() mutable {
    try {
      self->process(std::move(sample), capturedAt, decodedAt);
    } catch (const std::exception& error) {
      // Out of memory while writing: the take fails, keeping what is on disk.
      self->failure(EncoderFailure::status("recording sample append", exceptionStatus(error)).description());
      self->finishPending();
    }
  });
  return true;
}

void MovieRecorder::countDropped() {
  std::lock_guard guard(lock_);
  ++dropped_;
  waitingIDR_ = true;
}

void MovieRecorder::countThrottled() {
  std::lock_guard guard(lock_);
  ++throttled_;
}

void MovieRecorder::countReplaced() {
  std::lock_guard guard(lock_);
  ++replaced_;
}

std::int64_t MovieRecorder::pending() {
  std::lock_guard guard(lock_);
  return pending_;
}

bool MovieRecorder::isAccepting() {
  std::lock_guard guard(lock_);
  return accepting_;
}

void MovieRecorder::finishPending() {
  std::lock_guard guard(lock_);
  --pending_;
}

void MovieRecorder::process(std::shared_ptr<const EncodedSample> sample, double capturedAt, double decodedAt) {
  if (failed_) {
    finishPending();
    return;
  }
  if (!writer_) {
    if (auto failed = prepare(*sample, capturedAt, decodedAt)) {
      failure(failed->description());
      finishPending();
      return;
    }
  }
  Held next = place(std::move(sample), capturedAt, decodedAt);
  if (held_) {
    // A sample's length is known only once its successor arrives.
    const std::int64_t duration =
        std::max(next.decodeTime - held_->decodeTime, movieUnits(kMinimumSampleDuration));
    if (auto failed = write(*held_, duration)) {
      failure(failed->description());
      finishPending();
      return;
    }
  }
  held_ = std::move(next);
  finishPending();
}

MovieRecorder::Held MovieRecorder::place(std::shared_ptr<const EncodedSample> sample, double capturedAt,
                                         double decodedAt) {
  if (!placedFirst_) {
    // The first picture is shown from the origin: with "started_at" the take
    // begins exactly there, without it the origin is this capture time.
    placedFirst_ = true;
    lastDecodeTime_ = 0;
    return Held{std::move(sample), 0, presentationDelay_, 0};
  }
  const double origin = origin_.value_or(firstCapture_);
  // Every later sample is decoded as long after the first as the encoder
  // said, plus the first picture's stretch back to the origin; a decode
  // time no later than the one before moves on a moment, so the earlier
  // picture keeps some time on screen.
  std::int64_t decodeTime = movieUnits(decodedAt - firstDecode_ + (firstCapture_ - origin));
  if (decodeTime <= lastDecodeTime_) decodeTime = lastDecodeTime_ + movieUnits(kMinimumSampleDuration);
  lastDecodeTime_ = decodeTime;
  const double presentedAt = std::max(capturedAt - origin, 0.0);
  latestPresented_ = std::max(latestPresented_, presentedAt);
  const std::int64_t offset =
      std::max<std::int64_t>(0, movieUnits(presentedAt) + presentationDelay_ - decodeTime);
  return Held{std::move(sample), decodeTime, offset, presentedAt};
}

std::optional<EncoderFailure> MovieRecorder::prepare(const EncodedSample& sample, double capturedAt,
                                                     double decodedAt) {
  // Checked again here, not only when the command came: the names may have
  // appeared since, and an existing file is never touched.
  if (!isRecordingDestination(path_) || !sample.format) {
    return EncoderFailure::message("invalid or existing recording destination");
  }
  // From here on every step goes through this descriptor, so the take stays
  // in this directory whatever happens to its name meanwhile.
  auto directory = openDirectory(directoryOf(path_));
  if (!directory.ok()) return EncoderFailure::status("recording writer creation", directory.status());
  if (existsAt(directory.value().get(), name_) || existsAt(directory.value().get(), stagingName_)) {
    return EncoderFailure::message("invalid or existing recording destination");
  }
  const FormatDescription& format = *sample.format;
  width_ = format.width;
  height_ = format.height;
  // Without both parameter sets the track cannot describe its pictures.
  if (format.parameterSets.size() < 2) return EncoderFailure::message("recording format unavailable");
  // The first picture is the first decoded and the first shown; how long
  // before its showing it is decoded is the delay every reader takes off.
  const std::int64_t presentationDelay = movieUnits(std::max(capturedAt - decodedAt, 0.0));
  auto writer = MovieWriter::create(directory.value().get(), stagingName_, format, presentationDelay);
  if (!writer.ok()) return EncoderFailure::status("recording writer creation", writer.status());
  if (!writer.value()->isWriting()) return EncoderFailure::message("recording writer failed");
  // Without its own descriptor the take could not tell its file from
  // another put in its place.
  auto file = reopenForReading(writer.value()->fileDescriptor());
  if (!file.ok()) {
    const bool ours = namesFile(directory.value().get(), stagingName_, writer.value()->fileDescriptor());
    writer.value()->cancel();
    if (ours) (void)removeAt(directory.value().get(), stagingName_);
    return EncoderFailure::status("recording writer creation", file.status());
  }
  writer_ = std::move(writer.value());
  file_ = std::move(file.value());
  openedAt_ = directoryPath(directory.value().get());
  directory_ = std::move(directory.value());
  origin_ = startedAt_.value_or(capturedAt);
  firstCapture_ = capturedAt;
  firstDecode_ = decodedAt;
  presentationDelay_ = presentationDelay;
  lastProgressReport_ = clock_.now();
  status("recording", 0, "", std::nullopt);
  return std::nullopt;
}

std::optional<EncoderFailure> MovieRecorder::write(const Held& held, std::int64_t duration) {
  if (!writer_ || !origin_ || !writer_->isWriting()) return EncoderFailure::message("recording writer unavailable");
  duration = std::max<std::int64_t>(duration, 1);
  Status appended = writer_->append(*held.sample, held.decodeTime, duration, held.compositionOffset);
  if (!appended.ok()) return EncoderFailure::status("recording sample append", appended);
  ++frames_;
  double now = clock_.now();
  pruneRecentWrites(now);
  recentWrites_.push_back(now);
  writtenDuration_ = std::max(writtenDuration_, held.presentedAt + movieSeconds(duration));
  return std::nullopt;
}

void MovieRecorder::pruneRecentWrites(double now) {
  while (!recentWrites_.empty() && recentWrites_.front() <= now - kRecentWindow) recentWrites_.pop_front();
}

std::uint64_t MovieRecorder::recentFps(double now, std::int64_t movieEnd) {
  pruneRecentWrites(now);
  const auto written = static_cast<std::uint64_t>(recentWrites_.size());
  if (!writer_) return 0;
  const std::int64_t inLastSecond = writer_->samplesStartingIn(movieEnd - movieUnits(kRecentWindow), movieEnd);
  return std::min(written, static_cast<std::uint64_t>(std::max<std::int64_t>(inLastSecond, 0)));
}

}  // namespace zorvane
