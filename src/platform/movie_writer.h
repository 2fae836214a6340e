// An MP4 file with one H.264 track, written by libavformat through a file
// descriptor of our own. Samples are stored unchanged with the times given,
// in units of 1/60000 s.
//
// The newest samples stay in memory for a while before they reach the file,
// so that the end time given at the end can still remove those that lie past
// it: a stop is often acted on after frames captured later were appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/encoded_sample.h"
#include "platform/status.h"

namespace zorvane {

constexpr std::int64_t kMovieTimescale = 60000;
// How far back from the newest sample the end time can still reach, in
// 1/60000 s, and how many sample bytes may wait for it at most; a sample
// past either goes to the file and can no longer be removed. On a loaded
// machine the frames read before a stop can lag its time stamp by seconds
// (over two, measured under a thread sanitizer with every core busy), but a
// full disk shows only once samples reach the file, so a longer window
// would report it later. Five seconds at the recording ceiling of 12 Mbit/s,
// plus its one-second buffer, is 8.6 MiB: the byte bound leaves the whole
// window to any rate the recording encoder produces and only stops a
// runaway one.
constexpr std::int64_t kMovieTrimWindow = 5 * kMovieTimescale;
constexpr std::size_t kMovieTrimBytes = 16 * 1024 * 1024;

class MovieWriter {
 public:
  // Creates `path` exclusively (never following a link, never replacing a
  // file), builds avcC from the format's parameter sets and writes the header.
  static Result<std::unique_ptr<MovieWriter>> create(const std::string& path, const FormatDescription& format);
  ~MovieWriter();  // only frees; cancel() or finish() first

  bool isWriting() const;
  bool isReadyForMoreMediaData() const;
  // pts and duration in 1/60000 s.
  Status append(const EncodedSample& sample, std::int64_t pts, std::int64_t duration);
  // Ends the movie at endTime (1/60000 s) without writing anything yet:
  // samples still held that start at or after it are removed, and the one
  // spanning it is cut or stretched to end there. Appends after it are
  // refused with kWriterNotWriting; the file stays open for finish().
  Status endSession(std::int64_t endTime);
  // Ends the session at endTime (again, if endSession() came first), writes
  // what is held, the trailer, fsyncs and closes the file.
  Status finish(std::int64_t endTime);
  // What the file holds once the session has ended, which is exactly endTime
  // unless samples past it had already gone to the file: the movie then ends
  // where the last of those ends. Before the end, the samples appended so far
  // and the end of the newest one.
  std::int64_t sampleCount() const;
  std::int64_t finishedDuration() const;  // 1/60000 s
  // Stops writing and closes the file; the caller removes it.
  void cancel();

  struct Impl;
  explicit MovieWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane
