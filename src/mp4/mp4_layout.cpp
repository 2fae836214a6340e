#include "mp4/mp4_layout.h"

#include <algorithm>
#include <limits>

#include "platform/big_endian.h"
#include "mp4/mp4_box.h"

namespace zorvane::mp4 {
namespace {

constexpr std::uint32_t kFixedOne = 0x00010000;  // 1.0 in 16.16
// ISO/IEC 14496-12 8.8.3.1: sample_depends_on 2 (an IDR picture) or 1 with
// sample_is_non_sync_sample set.
constexpr std::uint32_t kSyncSampleFlags = 0x02000000;
constexpr std::uint32_t kOtherSampleFlags = 0x01010000;
constexpr std::uint32_t kDefaultBaseIsMoof = 0x020000;
constexpr std::uint32_t kTrunDataOffset = 0x000001;
constexpr std::uint32_t kTrunDuration = 0x000100;
constexpr std::uint32_t kTrunSize = 0x000200;
constexpr std::uint32_t kTrunFlags = 0x000400;
constexpr std::uint32_t kTrunCompositionOffset = 0x000800;

void matrix(BoxWriter& out) {
  // The identity transform. The last entry is 1.0 in 2.30 fixed point, hence a different constant
  // from the 16.16 ones.
  const std::uint32_t unity[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, 0x40000000};
  for (std::uint32_t value : unity) out.u32(value);
}

bool needs64(std::uint64_t value) { return value > std::numeric_limits<std::uint32_t>::max(); }

// Creation and modification time: 64-bit in version 1, which a box takes
// only when one of its values needs it.
void times(BoxWriter& out, bool wide, std::uint64_t created) {
  if (wide) {
    out.u64(created);
    out.u64(created);
  } else {
    out.u32(static_cast<std::uint32_t>(created));
    out.u32(static_cast<std::uint32_t>(created));
  }
}

void movieHeader(BoxWriter& out, const Track& track, std::uint64_t duration) {
  // One large value widens all the times in the box, because the version applies to the whole box.
  // The version, times() and the duration below must all follow this same flag, or a reader would
  // misplace every later field.
  bool wide = needs64(duration) || needs64(track.creationTime);
  out.beginFull(fourcc("mvhd"), wide ? 1 : 0, 0);
  times(out, wide, track.creationTime);
  out.u32(kTimescale);
  wide ? out.u64(duration) : out.u32(static_cast<std::uint32_t>(duration));
  out.u32(kFixedOne);  // rate
  out.u16(0x0100);     // volume
  out.zeros(10);
  matrix(out);
  out.zeros(24);
  out.u32(kTrackId + 1);  // next track id
  out.end();
}

void trackHeader(BoxWriter& out, const Track& track, std::uint64_t duration) {
  bool wide = needs64(duration) || needs64(track.creationTime);
  out.beginFull(fourcc("tkhd"), wide ? 1 : 0, 0x3);  // enabled, in the movie
  times(out, wide, track.creationTime);
  out.u32(kTrackId);
  out.u32(0);
  wide ? out.u64(duration) : out.u32(static_cast<std::uint32_t>(duration));
  out.zeros(8);
  out.u16(0);  // layer
  out.u16(0);  // alternate group
  out.u16(0);  // volume: not audio
  out.u16(0);
  matrix(out);
  // 16.16 fixed point: a width of 1920 is stored as 0x07800000.
  out.u32(static_cast<std::uint32_t>(track.width) << 16);
  out.u32(static_cast<std::uint32_t>(track.height) << 16);
  out.end();
}

void mediaHeader(BoxWriter& out, const Track& track, std::uint64_t duration) {
  bool wide = needs64(duration) || needs64(track.creationTime);
  out.beginFull(fourcc("mdhd"), wide ? 1 : 0, 0);
  times(out, wide, track.creationTime);
  out.u32(kTimescale);
  wide ? out.u64(duration) : out.u32(static_cast<std::uint32_t>(duration));
  // Three 5-bit letters, each less 0x60: u, n, d are 21, 14, 4, and 21 * 1024 + 14 * 32 + 4 =
  // 0x55c4.
  out.u16(0x55c4);  // "und", packed
  out.u16(0);
  out.end();
}

void handler(BoxWriter& out, const FourCC& type, const char* name) {
  out.beginFull(fourcc("hdlr"), 0, 0);
  out.u32(0);
  out.type(type);
  out.zeros(12);
  out.text(name);
  // The name is a C string in the box, and text() adds no terminator.
  out.u8(0);
  out.end();
}

void dataInformation(BoxWriter& out) {
  out.begin(fourcc("dinf"));
  out.beginFull(fourcc("dref"), 0, 0);
  out.u32(1);
  // Flag 1 means self-contained, so no location string follows.
  out.beginFull(fourcc("url "), 0, 1);  // the data is in this file
  out.end();
  out.end();
  out.end();
}

bool hasCompositionOffsets(std::span<const Sample> samples) {
  return std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.compositionOffset != 0; });
}

// How long the last sample lasts in the index: until the end of the movie,
// which with reordered pictures may come before its decode time; a tick at
// least.
std::uint64_t lastDelta(std::span<const Sample> samples, std::uint64_t duration) {
  auto start = static_cast<std::uint64_t>(samples.back().time - samples.front().time);
  return duration > start ? duration - start : 1;
}

// How long the media lasts: until the edit that shows it ends (the media is
// shown from the presentation delay on; GStreamer cuts an edit off where the
// media ends), or until its last sample's decode time ends, if later.
std::uint64_t mediaDuration(const Track& track, std::span<const Sample> samples, std::uint64_t duration) {
  if (samples.empty()) return duration;
  auto start = static_cast<std::uint64_t>(samples.back().time - samples.front().time);
  return std::max(duration + static_cast<std::uint64_t>(track.presentationDelay), start + lastDelta(samples, duration));
}

// Counts and values, run-length coded, as stts and ctts store them.
void runTable(BoxWriter& out, const FourCC& type, std::span<const std::uint32_t> values) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t value : values) {
    if (!runs.empty() && runs.back().second == value) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, value);
    }
  }
  out.beginFull(type, 0, 0);
  out.u32(static_cast<std::uint32_t>(runs.size()));
  for (auto [count, value] : runs) {
    out.u32(count);
    out.u32(value);
  }
  out.end();
}

// The tables of a finished movie; empty ones (no samples) for the fragmented
// one, whose samples the fragments describe.
void sampleTables(BoxWriter& out, const Track& track, std::span<const Sample> samples, std::uint64_t duration) {
  out.begin(fourcc("stbl"));
  out.append(track.sampleDescription);

  // stts: durations. Each sample lasts until the next one starts, the last
  // one until the end of the movie.
  std::vector<std::uint32_t> deltas;
  deltas.reserve(samples.size());
  for (std::size_t i = 0; i + 1 < samples.size(); ++i)
    deltas.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(samples[i + 1].time - samples[i].time), std::numeric_limits<std::uint32_t>::max())));
  if (!samples.empty())
    deltas.push_back(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(lastDelta(samples, duration), std::numeric_limits<std::uint32_t>::max())));
  runTable(out, fourcc("stts"), deltas);

  // ctts (version 0, unsigned): only for reordered pictures.
  if (hasCompositionOffsets(samples)) {
    std::vector<std::uint32_t> offsets;
    offsets.reserve(samples.size());
    for (const Sample& sample : samples) offsets.push_back(sample.compositionOffset);
    runTable(out, fourcc("ctts"), offsets);
  }

  // stss: left out when every sample is a sync sample, as the format says.
  bool allSync = std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.keyframe; });
  if (!samples.empty() && !allSync) {
    std::vector<std::uint32_t> sync;
    for (std::size_t i = 0; i < samples.size(); ++i)
      if (samples[i].keyframe) sync.push_back(static_cast<std::uint32_t>(i + 1));
    out.beginFull(fourcc("stss"), 0, 0);
    out.u32(static_cast<std::uint32_t>(sync.size()));
    for (std::uint32_t number : sync) out.u32(number);
    out.end();
  }

  // Chunks: runs of samples that lie back to back in the file.
  std::vector<std::uint64_t> chunkOffsets;
  std::vector<std::uint32_t> chunkSamples;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0 && samples[i - 1].offset + samples[i - 1].size == samples[i].offset) {
      ++chunkSamples.back();
    } else {
      chunkOffsets.push_back(samples[i].offset);
      chunkSamples.push_back(1);
    }
  }
  out.beginFull(fourcc("stsc"), 0, 0);
  std::size_t entriesAt = out.size();
  out.u32(0);
  std::uint32_t entries = 0;
  for (std::size_t chunk = 0; chunk < chunkSamples.size(); ++chunk) {
    if (chunk > 0 && chunkSamples[chunk] == chunkSamples[chunk - 1]) continue;
    out.u32(static_cast<std::uint32_t>(chunk + 1));
    out.u32(chunkSamples[chunk]);
    out.u32(1);  // sample description
    ++entries;
  }
  storeBigEndian(out.bytes().data() + entriesAt, entries);
  out.end();

  out.beginFull(fourcc("stsz"), 0, 0);
  out.u32(0);  // sizes differ
  out.u32(static_cast<std::uint32_t>(samples.size()));
  for (const Sample& sample : samples) out.u32(sample.size);
  out.end();

  bool wideOffsets = !chunkOffsets.empty() && needs64(chunkOffsets.back());
  out.beginFull(fourcc(wideOffsets ? "co64" : "stco"), 0, 0);
  out.u32(static_cast<std::uint32_t>(chunkOffsets.size()));
  for (std::uint64_t offset : chunkOffsets) {
    wideOffsets ? out.u64(offset) : out.u32(static_cast<std::uint32_t>(offset));
  }
  out.end();
  out.end();
}

// udta/meta/ilst with the encoder's name, where readers look for it.
void userData(BoxWriter& out, const Track& track) {
  if (track.encoder.empty()) return;
  out.begin(fourcc("udta"));
  out.beginFull(fourcc("meta"), 0, 0);
  out.beginFull(fourcc("hdlr"), 0, 0);
  out.u32(0);
  out.type(fourcc("mdir"));
  out.type(fourcc("appl"));
  // Eight reserved bytes that complete the twelve begun by the code above, then the terminator of
  // an empty name.
  out.zeros(9);
  out.end();
  out.begin(fourcc("ilst"));
  out.begin({'\xa9', 't', 'o', 'o'});
  out.begin(fourcc("data"));
  out.u32(1);  // UTF-8 text
  out.u32(0);  // no locale
  out.text(track.encoder);
  out.end();
  out.end();
  out.end();
  out.end();
  out.end();
}

// One edit: the media from the presentation delay on, for `duration`
// (0 in the fragmented movie: as long as its fragments last).
void editList(BoxWriter& out, const Track& track, std::uint64_t duration) {
  auto mediaTime = static_cast<std::uint64_t>(track.presentationDelay);
  bool wide = needs64(duration) || mediaTime > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  out.begin(fourcc("edts"));
  out.beginFull(fourcc("elst"), wide ? 1 : 0, 0);
  out.u32(1);
  if (wide) {
    out.u64(duration);
    out.u64(mediaTime);
  } else {
    out.u32(static_cast<std::uint32_t>(duration));
    out.u32(static_cast<std::uint32_t>(mediaTime));
  }
  out.u16(1);  // rate 1.0
  out.u16(0);
  out.end();
  out.end();
}

void movie(BoxWriter& out, const Track& track, std::span<const Sample> samples, std::uint64_t duration,
           bool fragmented) {
  out.begin(fourcc("moov"));
  movieHeader(out, track, duration);
  out.begin(fourcc("trak"));
  trackHeader(out, track, duration);
  if (track.presentationDelay > 0 || hasCompositionOffsets(samples)) editList(out, track, fragmented ? 0 : duration);
  out.begin(fourcc("mdia"));
  mediaHeader(out, track, mediaDuration(track, samples, duration));
  handler(out, fourcc("vide"), "VideoHandler");
  out.begin(fourcc("minf"));
  out.beginFull(fourcc("vmhd"), 0, 1);
  out.zeros(8);
  out.end();
  dataInformation(out);
  sampleTables(out, track, samples, duration);
  out.end();  // minf
  out.end();  // mdia
  out.end();  // trak
  if (fragmented) {
    out.begin(fourcc("mvex"));
    out.beginFull(fourcc("trex"), 0, 0);
    out.u32(kTrackId);
    out.u32(1);  // sample description
    out.u32(0);
    out.u32(0);
    out.u32(0);
    out.end();
    out.end();
  }
  userData(out, track);
  out.end();
}

}  // namespace

// The result is a complete, closed stsd, which sampleTables appends unchanged as the first box of
// stbl.
std::vector<std::uint8_t> sampleDescription(std::int32_t width, std::int32_t height,
                                            std::span<const std::uint8_t> avcConfig) {
  BoxWriter out;
  out.beginFull(fourcc("stsd"), 0, 0);
  out.u32(1);
  out.begin(fourcc("avc1"));
  out.zeros(6);
  out.u16(1);  // data reference
  out.zeros(16);
  out.u16(static_cast<std::uint32_t>(width));
  out.u16(static_cast<std::uint32_t>(height));
  out.u32(0x00480000);  // 72 dpi
  out.u32(0x00480000);
  out.u32(0);
  out.u16(1);  // one picture per sample
  out.zeros(32);  // no compressor name
  out.u16(0x0018);
  out.u16(0xffff);
  out.begin(fourcc("avcC"));
  out.append(avcConfig);
  out.end();
  out.end();
  out.end();
  return std::move(out.bytes());
}

std::vector<std::uint8_t> fileHeader() {
  BoxWriter out;
  out.begin(fourcc("ftyp"));
  out.type(fourcc("isom"));
  out.u32(0x200);
  // Four brands bring ftyp to 8 + 4 + 4 + 16 = 32 bytes, which must equal kReservedOffset; another
  // brand would shift the reserved box.
  for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) out.text(brand);
  out.end();
  out.begin(fourcc("free"));
  out.zeros(kReservedSize - 8);
  out.end();
  return std::move(out.bytes());
}

std::vector<std::uint8_t> fragmentedMovie(const Track& track) {
  BoxWriter out;
  movie(out, track, {}, 0, true);
  return std::move(out.bytes());
}

std::vector<std::uint8_t> fragmentHeader(std::uint32_t sequence, std::span<const Sample> samples,
                                         bool compositionOffsets) {
  BoxWriter out;
  out.begin(fourcc("free"));  // "moof" once the fragment is whole on disk
  out.beginFull(fourcc("mfhd"), 0, 0);
  out.u32(sequence);
  out.end();
  out.begin(fourcc("traf"));
  out.beginFull(fourcc("tfhd"), 0, kDefaultBaseIsMoof);
  out.u32(kTrackId);
  out.end();
  out.beginFull(fourcc("tfdt"), 1, 0);
  out.u64(samples.empty() ? 0 : static_cast<std::uint64_t>(samples.front().time));
  out.end();
  out.beginFull(fourcc("trun"), 0,
                kTrunDataOffset | kTrunDuration | kTrunSize | kTrunFlags | (compositionOffsets ? kTrunCompositionOffset : 0));
  out.u32(static_cast<std::uint32_t>(samples.size()));
  std::size_t dataOffsetAt = out.size();
  out.u32(0);
  std::uint64_t mediaBytes = 0;
  for (const Sample& sample : samples) {
    out.u32(sample.duration);
    out.u32(sample.size);
    out.u32(sample.keyframe ? kSyncSampleFlags : kOtherSampleFlags);
    if (compositionOffsets) out.u32(sample.compositionOffset);
    mediaBytes += sample.size;
  }
  out.end();
  out.end();
  out.end();
  // The samples start right after the mdat header that follows.
  storeBigEndian(out.bytes().data() + dataOffsetAt, static_cast<std::uint32_t>(out.size() + 8));
  out.u32(static_cast<std::uint32_t>(mediaBytes + 8));
  out.type(fourcc("mdat"));
  return std::move(out.bytes());
}

std::vector<std::uint8_t> movieIndex(const Track& track, std::span<const Sample> samples, std::uint64_t duration) {
  BoxWriter out;
  movie(out, track, samples, duration, false);
  return std::move(out.bytes());
}

std::array<std::uint8_t, kReservedSize> spanningMediaHeader(std::uint64_t end) {
  std::array<std::uint8_t, kReservedSize> header{};
  storeBigEndian(header.data(), std::uint32_t{1});  // the size is the 64-bit one
  header[4] = 'm';
  header[5] = 'd';
  header[6] = 'a';
  header[7] = 't';
  // The size counts from the start of this header, itself included: an end of 1000032 gives
  // 1000000. The eight bytes here fill the reserved box exactly, leaving the first moov untouched
  // but inside the mdat.
  storeBigEndian(header.data() + 8, end - kReservedOffset);
  return header;
}

}  // namespace zorvane::mp4
