// An MP4 file with one H.264 track, written so that a take survives the
// process: while recording it is a fragmented movie, one fragment per
// keyframe (or per half second at most), each fdatasynced before it becomes
// visible, so whatever is on disk plays up to its last whole fragment. The
// syncs run on a thread of their own: a slow disk never holds up samples.
// Finishing turns the same file, in place, into a plain movie (see
// movie_commit.h). Samples are stored unchanged with the times given, in
// units of 1/60000 s; only the fragment being gathered is held in memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/encoded_sample.h"
#include "platform/status.h"

namespace zorvane {

constexpr std::int64_t kMovieTimescale = 60000;

// Seconds as movie time, to the nearest unit, and back.
inline std::int64_t movieUnits(double seconds) { return std::llround(seconds * static_cast<double>(kMovieTimescale)); }
inline double movieSeconds(std::int64_t units) { return static_cast<double>(units) / kMovieTimescale; }
// A fragment starts at each keyframe, and after half a second at the
// latest, so a crash loses at most about that much, even in a take's first
// second; the byte bound only stops a runaway encoder from holding more.
// The fdatasyncs run beside the take's queue (scripts/bench measures them).
constexpr std::int64_t kMovieFragmentSpan = kMovieTimescale / 2;
constexpr std::size_t kMovieFragmentBytes = 32 * 1024 * 1024;

class MovieWriter {
 public:
  // Creates `path` exclusively (never following a link, never replacing a
  // file), takes an exclusive flock on it and writes the fragmented header
  // with avcC from the format's parameter sets. The lock lasts after
  // finish() too, so that zorvane-recover leaves the file alone until the
  // take has moved it into place; preserve() and cancel() let it go, since
  // what they leave is the parent's to recover, and so does this writer's end.
  // presentationDelay (1/60000 s, >= 0) is the composition offset of the
  // first sample when the encoder reorders pictures: the movie starts there,
  // through an edit list, so that its first picture is shown at time 0.
  static Result<std::unique_ptr<MovieWriter>> create(const std::string& path, const FormatDescription& format,
                                                     std::int64_t presentationDelay = 0);
  // The same for `name` in a directory held open by descriptor.
  static Result<std::unique_ptr<MovieWriter>> create(int directory, const std::string& name,
                                                     const FormatDescription& format,
                                                     std::int64_t presentationDelay = 0);
  ~MovieWriter();  // closes the file if still open, leaving it as it is; drops the lock

  bool isWriting() const;
  bool isReadyForMoreMediaData() const;
  // Samples come in decode order. decodeTime and duration in 1/60000 s:
  // each sample lasts until the next one's decode time, the duration given
  // counting only for the newest. compositionOffset (>= 0) places the
  // picture in the movie at decodeTime + compositionOffset -
  // presentationDelay. A sample may end the fragment before it, which is
  // then written and synced.
  Status append(const EncodedSample& sample, std::int64_t decodeTime, std::int64_t duration,
                std::int64_t compositionOffset = 0);
  // Ends the movie at endTime, a presentation time (1/60000 s). The index
  // keeps the samples in decode order up to the last one presented before
  // endTime (at least the first), so that every kept picture decodes; one of
  // those presented at or after endTime stays in the file, outside the
  // movie. The last picture shown is cut or stretched to end there. Appends
  // after it are refused with kWriterNotWriting; the file stays open for
  // finish().
  Status endSession(std::int64_t endTime);
  // Ends the session at endTime (again, if endSession() came first), writes
  // the samples still gathered, commits the plain index, fsyncs and closes.
  Status finish(std::int64_t endTime);
  // What the file's index will hold once the session has ended; before
  // that, the samples appended so far and the end of the newest one; after
  // preserve() or cancel(), the samples on disk and the end of the last of
  // them. The end is a presentation time, as the movie shows it: with
  // reordered pictures, where a picture shown after the newest one in
  // decode order has been shown as long as it lasts, if that is later.
  std::int64_t sampleCount() const;
  std::int64_t finishedDuration() const;  // 1/60000 s
  // Of those samples, how many are presented at or after `from` and before
  // `to` (1/60000 s).
  std::int64_t samplesStartingIn(std::int64_t from, std::int64_t to) const;
  // The file's descriptor while it is open, else -1; it stays the writer's.
  int fileDescriptor() const;
  // Keeps what can be kept after a failure: writes the gathered samples if
  // the file still takes them and commits an index over every sample on
  // disk, ending where the last one ends; where that fails the file stays
  // fragmented. True when the file holds at least one sample, and so plays;
  // false when nothing reached it (the caller may remove it). Closes it.
  bool preserve();
  // Stops writing and closes the file, leaving on disk what is there.
  void cancel();

  struct Impl;
  explicit MovieWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane
