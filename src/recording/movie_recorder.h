// One take: the encoded samples of the recording encode path, written into an
// MP4 file under a staging name by the take's own serial queue, then moved to
// the destination when complete.
//
// Threads: append(), abort(), finish(), reportProgress() and the counting
// helpers are called on the state loop; cadence() belongs to the state loop
// alone. Everything that touches the file runs on the take's queue, and status
// objects leave that queue only through `report`. The two sides share just
// the fields guarded by `lock_`, each touched in a short lock/unlock pair.
//
// Lifetime: created with std::make_shared; every task queued on the take's
// queue holds the recorder, so it lives until its last file work is done.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/encoder_failure.h"
#include "media/encoded_sample.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "mp4/movie_writer.h"
#include "platform/serial_queue.h"
#include "recording/recording_profile.h"

namespace zorvane {

// Where a take writes until its file is complete: next to the destination,
// its name + "." + id + ".partial", or id + ".partial" where that name would
// be longer than a file name may be.
std::string stagingPath(const std::string& path, const std::string& id);
// Where a complete take goes when the destination name is taken: in the
// destination's directory, its name without the extension, ".recovered-",
// the take's id and ".mp4"; "recovered-" + id + ".mp4" where that would be
// too long a name.
std::string recoveryPath(const std::string& path, const std::string& id);

class MovieRecorder : public std::enable_shared_from_this<MovieRecorder> {
 public:
  // Receives every status object of the take, on the take's queue.
  using Report = std::function<void(nlohmann::json status)>;

  // `serial` tells takes apart where ids may repeat: each take has its own.
  // `clock` times its progress reports and recent rate; it must outlive
  // every task of the take's queue (the product's lives as long as the
  // process).
  MovieRecorder(std::string id, std::string path, std::optional<double> startedAt, RecordingProfile profile,
                Report report, std::uint64_t serial = 0, const Clock& clock = systemClock());
  MovieRecorder(const MovieRecorder&) = delete;
  MovieRecorder& operator=(const MovieRecorder&) = delete;

  const std::string& id() const { return id_; }
  std::uint64_t serial() const { return serial_; }
  const std::optional<double>& startedAt() const { return startedAt_; }
  // State loop only.
  RecordingCadence& cadence() { return cadence_; }

  // Admission on the state loop: true when the sample was queued for writing,
  // false when refused (counted in "dropped"; the take then waits for an IDR
  // picture). Never waits for the disk. Samples come in decode order; a
  // picture decoded before it is shown (B-frames) has its `decodedAt`
  // earlier than its `capturedAt` (uptime seconds, both).
  bool append(std::shared_ptr<const EncodedSample> sample, double capturedAt, double decodedAt, bool keyframe);
  // A sample decoded when it is shown: every picture of an encoder that
  // does not reorder.
  bool append(std::shared_ptr<const EncodedSample> sample, double capturedAt, bool keyframe) {
    return append(std::move(sample), capturedAt, capturedAt, keyframe);
  }

  // A frame that never reached the file: the take waits for the next IDR.
  void countDropped();
  // A frame skipped by pacing.
  void countThrottled();
  // A frame pacing kept that gave way to a newer one while the take's
  // encoder was busy: the take never had it, and needs no keyframe for it.
  void countReplaced();
  // Accepted samples whose queued work has not finished yet.
  std::int64_t pending();
  // False once the take is finishing, aborted or failed: it takes no frames.
  bool isAccepting();

  // Closes the take to new samples and, on its queue after everything queued
  // so far, writes the last sample, ends the movie at `at` (uptime seconds),
  // moves the file into place and reports "finishing" and then "saved" or
  // "failed". `completion` runs on the queue after the final status.
  // With `exactEnd` (the parent named the take's last instant) the movie
  // ends at `at` even without "started_at", as the next take, started
  // there, begins.
  void finish(double at, std::function<void()> completion, bool exactEnd = false);
  // Ends the take with a "failed" status carrying `message`.
  void abort(std::string message);
  // A "recording" status at most once a second while the file is being
  // written and the take still accepts samples.
  void reportProgress();

 private:
  // A sample placed on the movie's time line (1/60000 s) and waiting for
  // its successor, which tells how long it lasts in decode order.
  struct Held {
    std::shared_ptr<const EncodedSample> sample;
    std::int64_t decodeTime = 0;
    std::int64_t compositionOffset = 0;
    double presentedAt = 0;  // seconds from the origin
  };

  // Queue-side work.
  void process(std::shared_ptr<const EncodedSample> sample, double capturedAt, double decodedAt);
  std::optional<EncoderFailure> prepare(const EncodedSample& sample, double capturedAt, double decodedAt);
  // Where the sample goes on the movie's time line: the first picture is
  // shown from the origin, each later one at its capture time, each decoded
  // at its decode time moved by as much as the first picture was.
  Held place(std::shared_ptr<const EncodedSample> sample, double capturedAt, double decodedAt);
  std::optional<EncoderFailure> write(const Held& held, std::int64_t duration);
  void completeFinish(double at, bool exactEnd);
  void saveCompleted(double duration);
  void failure(const std::string& message);
  // `preservedPath` names the file a failed take kept.
  void status(const std::string& state, double duration, const std::string& error,
              const std::optional<std::string>& outputPath,
              const std::optional<std::string>& preservedPath = std::nullopt);
  void finishPending();
  // Drops the writes that are no longer within the last second.
  void pruneRecentWrites(double now);
  // Samples written during the last second, and never more than the movie
  // holds in its last second before `movieEnd` (1/60000 s): the writes at
  // the stop come in a burst.
  std::uint64_t recentFps(double now, std::int64_t movieEnd);
  // Where `name` in the take's directory is: beside the path the parent
  // gave, spelt as it was given, while the directory is where it was; where
  // the directory is now, if it has been renamed since the file was created;
  // the path the parent gave, when the directory has no name any more.
  std::string currentPath(const std::string& name) const;
  // Puts the take's own file at `name` in its directory, never replacing a
  // file (-EEXIST when the name is taken). The staging name may lead to
  // another file by now: only the file the take wrote is ever moved.
  Status placeFile(const std::string& name);
  // Lets go of the take's own descriptor, once the file is where it stays.
  void releaseFile();

  const std::string id_;
  const std::uint64_t serial_;
  const Clock& clock_;
  const std::string path_;
  const std::optional<double> startedAt_;
  const RecordingProfile profile_;
  RecordingCadence cadence_;
  const std::unique_ptr<SerialQueue> queue_;

  std::mutex lock_;
  std::int64_t pending_ = 0;    // guarded by lock_
  bool waitingIDR_ = true;      // guarded by lock_
  std::uint64_t dropped_ = 0;   // guarded by lock_
  std::uint64_t throttled_ = 0;  // guarded by lock_
  std::uint64_t replaced_ = 0;   // guarded by lock_
  bool accepting_ = true;       // guarded by lock_

  std::unique_ptr<MovieWriter> writer_;
  std::optional<Held> held_;
  std::optional<double> origin_;
  // The first sample's capture and decode times, and how far its decode
  // came before its showing (the movie's presentation delay, 1/60000 s).
  double firstCapture_ = 0;
  double firstDecode_ = 0;
  std::int64_t presentationDelay_ = 0;
  bool placedFirst_ = false;
  std::int64_t lastDecodeTime_ = 0;
  double latestPresented_ = 0;  // the latest picture's showing, seconds from the origin
  std::uint64_t frames_ = 0;
  double writtenDuration_ = 0;
  double lastProgressReport_ = -std::numeric_limits<double>::infinity();
  std::deque<double> recentWrites_;
  int width_ = 0;
  int height_ = 0;
  bool failed_ = false;
  // Set once the complete file has left the writer: from then on nothing may
  // delete it, whatever is reported later.
  bool completed_ = false;
  const std::string staging_;
  // Last components of the destination, staging and recovery names; every
  // step after the file's creation reaches them through `directory_`.
  const std::string name_;
  const std::string stagingName_;
  const std::string recoveryName_;
  UniqueFd directory_;  // opened by prepare
  // Where the kernel said the directory was when it was opened.
  std::optional<std::string> openedAt_;
  // The take's file, open for reading from its creation until it is where
  // it stays: it tells that file from any other at its names, and still
  // holds its data should another file be renamed over the staging name.
  UniqueFd file_;
  const Report report_;
};

}  // namespace zorvane
