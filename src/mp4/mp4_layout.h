// The boxes of a take's file, in the two shapes it has on disk.
//
// While recording:  ftyp, free (16 bytes, reserved), moov (with mvex), then
//                   one moof + mdat per fragment. Any prefix that ends with a
//                   whole fragment is a movie every reader plays.
// Once finished:    ftyp, mdat (64-bit, written over the reserved free, so it
//                   spans and hides the first moov and every fragment), then
//                   moov: a plain index over the samples where they already
//                   lie. No sample is moved or copied.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorvane::mp4 {

constexpr std::uint32_t kTimescale = 60000;
constexpr std::uint32_t kTrackId = 1;
// ftyp is 32 bytes; the reserved free follows it.
constexpr std::uint64_t kReservedOffset = 32;
constexpr std::uint64_t kReservedSize = 16;
constexpr std::uint64_t kMovieOffset = kReservedOffset + kReservedSize;

struct Track {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The whole stsd box, avcC inside: written once, copied into every index.
  std::vector<std::uint8_t> sampleDescription;
  std::uint64_t creationTime = 0;  // seconds since 1904, as the boxes count
  std::string encoder;             // "" writes no tag
  // The composition offset of the first sample (B-frames): where in the
  // media the movie starts, so that the first picture is shown at time 0.
  // With 0 and no sample's offset set, the movie has no edit list.
  std::int64_t presentationDelay = 0;
};

struct Sample {
  std::uint64_t offset = 0;  // in the file
  std::uint32_t size = 0;
  std::int64_t time = 0;  // decode time, kTimescale units
  std::uint32_t duration = 0;  // until the next sample's decode time
  bool keyframe = false;
  // Presentation time - decode time + the track's presentationDelay.
  std::uint32_t compositionOffset = 0;
};

std::vector<std::uint8_t> sampleDescription(std::int32_t width, std::int32_t height,
                                            std::span<const std::uint8_t> avcConfig);
// ftyp and the reserved free.
std::vector<std::uint8_t> fileHeader();
// The moov that makes the fragments that follow it readable; with a
// presentation delay, its edit list starts the movie there and lasts as long
// as the fragments do.
std::vector<std::uint8_t> fragmentedMovie(const Track& track);
// The moof of one fragment, typed "free" until the whole fragment is on disk,
// and the 8-byte header of its mdat. `samples` hold sizes, times and
// durations, and with `compositionOffsets` their offsets; their data follows
// the header in order.
std::vector<std::uint8_t> fragmentHeader(std::uint32_t sequence, std::span<const Sample> samples,
                                         bool compositionOffsets = false);
// The plain index of a finished movie lasting `duration` (its presentation,
// from the first sample's decode time), its samples at the offsets they
// have. Each sample lasts until the next one's decode time, the last one
// until the end of the movie (a tick at least). Samples that follow each
// other in the file share a chunk. Where a sample has a composition offset,
// or the track a presentation delay, ctts gives the offsets and an edit list
// shows the media from the delay on for `duration`.
std::vector<std::uint8_t> movieIndex(const Track& track, std::span<const Sample> samples, std::uint64_t duration);
// The 64-bit mdat header that goes over the reserved free and spans up to
// `end` (the offset where the index starts).
std::array<std::uint8_t, kReservedSize> spanningMediaHeader(std::uint64_t end);

// Seconds since 1904 of a time in seconds since 1970.
constexpr std::uint64_t movieTime(std::int64_t unixSeconds) {
  return static_cast<std::uint64_t>(unixSeconds) + 2082844800ull;
}

}  // namespace zorvane::mp4
