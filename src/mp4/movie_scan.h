// Reads back a take's file as the writer leaves it, finished or not, for
// recovery after a crash. The file is outside input: every size is checked
// against the bytes really there, and a fragment that does not hold
// together ends the scan instead of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mp4/mp4_layout.h"

namespace zorvane {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; false if those bytes are not all there.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

class FileSource : public ByteSource {
 public:
  // Does not own fd; `size` is taken once, so a file growing meanwhile is
  // read as it was.
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

struct ScannedMovie {
  // Finished already: the plain index is in place, only a move is missing.
  bool finished = false;
  // A fragmented file: the track (with the presentation delay of its edit
  // list), every sample of its whole fragments up to the first damaged
  // picture, with its composition offset, and where the last of those ends
  // (anything after it is torn, damaged or foreign).
  mp4::Track track;
  std::vector<mp4::Sample> samples;
  std::uint64_t fragmentsEnd = 0;
  // Either way: what a reader of the result will find.
  std::uint64_t frames = 0;
  std::uint64_t duration = 0;  // in mp4::kTimescale units
};

struct ScanResult {
  std::optional<ScannedMovie> movie;
  std::string error;  // why there is none
};

ScanResult scanMovie(const ByteSource& source);

}  // namespace zorvane
