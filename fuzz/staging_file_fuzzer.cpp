// Feeds bytes as a staging file left by a process that died: the scan must
// never read outside them, and whatever it accepts must hold together, so
// that the index recovery writes from it points only at real sample bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "media/h264.h"
#include "mp4/mp4_layout.h"
#include "mp4/movie_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorvane::MemorySource source(std::span<const std::uint8_t>(data, size));
  zorvane::ScanResult scan = zorvane::scanMovie(source);
  if (!scan.movie) {
    FUZZ_CHECK(!scan.error.empty());
    return 0;
  }
  const zorvane::ScannedMovie& movie = *scan.movie;
  if (movie.finished) return 0;
  FUZZ_CHECK(!movie.samples.empty());
  FUZZ_CHECK(movie.fragmentsEnd <= size);
  FUZZ_CHECK(movie.frames == movie.samples.size());
  std::int64_t previousEnd = movie.samples.front().time;
  for (const auto& sample : movie.samples) {
    FUZZ_CHECK(sample.size > 0);
    FUZZ_CHECK(sample.offset >= zorvane::mp4::kMovieOffset);
    FUZZ_CHECK(sample.offset + sample.size <= movie.fragmentsEnd);
    FUZZ_CHECK(sample.time >= previousEnd);  // times never go back
    // Only pictures that hold together are kept: a strict decoder reads them.
    FUZZ_CHECK(zorvane::h264::isWellFormedPicture(std::span<const std::uint8_t>(data + sample.offset, sample.size)));
    previousEnd = sample.time + sample.duration;
  }
  // The index recovery would write must build from whatever was accepted.
  auto index = zorvane::mp4::movieIndex(movie.track, movie.samples, movie.duration);
  FUZZ_CHECK(index.size() >= 8);
  return 0;
}
