// An MP4 file with one H.264 track, written by libavformat through a file
// descriptor of our own. Samples are stored unchanged with the times given,
// in units of 1/60000 s.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/encoded_sample.h"
#include "platform/status.h"

namespace zorvane {

constexpr std::int64_t kMovieTimescale = 60000;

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
  // Ends the movie at endTime (1/60000 s), writes the trailer, fsyncs and
  // closes the file.
  Status finish(std::int64_t endTime);
  // Stops writing and closes the file; the caller removes it.
  void cancel();

  struct Impl;
  explicit MovieWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvane
