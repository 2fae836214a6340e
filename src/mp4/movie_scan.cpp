#include "mp4/movie_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "media/h264.h"
#include "platform/big_endian.h"
#include "mp4/mp4_box.h"
#include "mp4/movie_writer.h"

namespace zorvane {

using mp4::Box;
using mp4::fourcc;
using mp4::FourCC;
using mp4::Reader;

bool MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Testing the offset first keeps the subtraction from wrapping: with 100 bytes, offset 90 and a
  // length of 11 fail, while a length of 10 passes.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

// Fills the whole span or fails; on failure part of it may already be overwritten.
bool FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > size_ || out.size() > size_ - offset) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the file ends earlier than size_ says, and repeating the read would not end.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

namespace {

// Larger header boxes than these are not the writer's: refuse rather than
// allocate what a damaged size asks for.
constexpr std::uint64_t kMaxMovieBox = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxFragmentBox = 16ull * 1024 * 1024;

// The first five bits belong to tfhd, and a set bit says that its optional field is present. The
// fields follow in the order of their bits, so the parser has to test them in that order.
constexpr std::uint32_t kBaseDataOffset = 0x000001;
constexpr std::uint32_t kDescriptionIndex = 0x000002;
constexpr std::uint32_t kDefaultDuration = 0x000008;
constexpr std::uint32_t kDefaultSize = 0x000010;
constexpr std::uint32_t kDefaultFlags = 0x000020;
// The trun bits work the same way: the low two announce fields ahead of the entries, the other
// four the fields repeated in each entry.
constexpr std::uint32_t kTrunDataOffset = 0x000001;
constexpr std::uint32_t kTrunFirstFlags = 0x000004;
constexpr std::uint32_t kTrunDuration = 0x000100;
constexpr std::uint32_t kTrunSize = 0x000200;
constexpr std::uint32_t kTrunFlags = 0x000400;
constexpr std::uint32_t kTrunCompositionOffset = 0x000800;
// A bit inside a sample's flags, not in a box's.
constexpr std::uint32_t kNonSyncSample = 0x00010000;

struct TopBox {
  FourCC type{};
  std::uint64_t offset = 0;
  std::uint64_t header = 0;
  std::uint64_t size = 0;  // header included
};

// The box at `offset`, if its header is there and it fits in the file.
std::optional<TopBox> topBoxAt(const ByteSource& source, std::uint64_t offset) {
  // Room for the long form of the header; the second half is read just when the size field calls
  // for it, since a file may end right after a short header.
  std::uint8_t head[16];
  if (!source.read(offset, std::span(head, 8))) return std::nullopt;
  TopBox box;
  box.offset = offset;
  box.type = FourCC{static_cast<char>(head[4]), static_cast<char>(head[5]), static_cast<char>(head[6]),
                    static_cast<char>(head[7])};
  box.size = loadBigEndian<std::uint32_t>(head);
  box.header = 8;
  // A size of 1 means that a 64-bit size follows the type, and 0 means that the box runs to the
  // end of the file. A size field of 1 followed by the 64-bit value 32 gives a 16-byte header and
  // 16 bytes of payload.
  if (box.size == 1) {
    if (!source.read(offset + 8, std::span(head + 8, 8))) return std::nullopt;
    box.size = loadBigEndian<std::uint64_t>(head + 8);
    box.header = 16;
  } else if (box.size == 0) {
    box.size = source.size() - offset;
  }
  // A box smaller than its header is refused, so an accepted one has at least 8 bytes and stepping
  // by its size moves forward.
  if (box.size < box.header || box.size > source.size() - offset) return std::nullopt;
  return box;
}

// Returns the box with its header, which the caller has to strip before looking for children. The
// limit is tested before the allocation.
std::optional<std::vector<std::uint8_t>> readBox(const ByteSource& source, const TopBox& box, std::uint64_t limit) {
  if (box.size > limit) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(box.size));
  if (!source.read(box.offset, bytes)) return std::nullopt;
  return bytes;
}

// Descends one level per type, searching the payload of the box found before. Each type must have
// four characters, and a missing level ends the search with nothing.
std::optional<Box> path(std::span<const std::uint8_t> bytes, std::initializer_list<const char*> types) {
  std::optional<Box> box;
  std::span<const std::uint8_t> inside = bytes;
  for (const char* type : types) {
    box = mp4::child(inside, FourCC{type[0], type[1], type[2], type[3]});
    if (!box) return std::nullopt;
    inside = box->payload;
  }
  return box;
}

// Version and flags of a full box, then its reader.
struct FullBox {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
};

// Splits one word into a version in the top byte and 24 bits of flags: 0x01000020 is version 1
// with flags 0x20. The reader is left at the first field after it.
std::optional<FullBox> fullHeader(Reader& reader) {
  auto word = reader.u32();
  if (!word) return std::nullopt;
  return FullBox{static_cast<std::uint8_t>(*word >> 24), *word & 0xffffff};
}

// A times box (mvhd, tkhd, mdhd): creation time, and with `timescale` the
// timescale and duration that follow (mvhd and mdhd have one).
struct HeaderTimes {
  std::uint64_t created = 0;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
};

std::optional<HeaderTimes> headerTimes(const Box& box) {
  Reader reader(box.payload);
  auto full = fullHeader(reader);
  if (!full || full->version > 1) return std::nullopt;
  // Version 1 stores the times and the duration in 64 bits, version 0 in 32; the timescale has 32
  // bits in both.
  bool wide = full->version == 1;
  HeaderTimes times;
  auto created = reader.word(wide);
  // The modification time after the creation time is skipped at the same width.
  if (!created || !(wide ? reader.skip(8) : reader.skip(4))) return std::nullopt;
  times.created = *created;
  auto timescale = reader.u32();
  auto duration = reader.word(wide);
  if (!timescale || !duration) return std::nullopt;
  times.timescale = *timescale;
  times.duration = *duration;
  return times;
}

// The sample count of a finished index.
std::optional<std::uint64_t> sampleCount(std::span<const std::uint8_t> moov) {
  auto stsz = path(moov, {"trak", "mdia", "minf", "stbl", "stsz"});
  if (!stsz) return std::nullopt;
  Reader reader(stsz->payload);
  // The 4 bytes skipped are the uniform sample size, which comes before the count.
  if (!fullHeader(reader) || !reader.skip(4)) return std::nullopt;
  auto count = reader.u32();
  if (!count) return std::nullopt;
  return *count;
}

// Where the edit list starts the movie in the media: the writer's one edit,
// or none (0). Nullopt for an edit list of another shape.
std::optional<std::int64_t> presentationDelay(std::span<const std::uint8_t> moov) {
  auto edts = path(moov, {"trak", "edts"});
  if (!edts) return 0;
  auto elst = mp4::child(edts->payload, fourcc("elst"));
  if (!elst) return 0;
  Reader reader(elst->payload);
  auto full = fullHeader(reader);
  auto entries = reader.u32();
  if (!full || full->version > 1 || !entries) return std::nullopt;
  if (*entries == 0) return 0;
  bool wide = full->version == 1;
  auto duration = reader.word(wide);
  auto mediaTime = reader.word(wide);
  if (*entries != 1 || !duration || !mediaTime) return std::nullopt;
  // Signed in the box; an empty edit (-1) or a delay no offset can hold is
  // not the writer's.
  if (wide ? *mediaTime > std::numeric_limits<std::uint32_t>::max() : static_cast<std::int32_t>(*mediaTime) < 0)
    return std::nullopt;
  return static_cast<std::int64_t>(*mediaTime);
}

// The fallbacks for a sample. The values here come from trex, a fragment's tfhd may replace them
// for that fragment, and a trun may replace them for single samples.
struct TrackDefaults {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};

std::optional<std::string> readTrack(std::span<const std::uint8_t> moov, mp4::Track* track, TrackDefaults* defaults) {
  auto mvex = mp4::child(moov, fourcc("mvex"));
  if (!mvex) return "it is not a fragmented movie";
  auto mvhd = mp4::child(moov, fourcc("mvhd"));
  auto mdhd = path(moov, {"trak", "mdia", "mdhd"});
  auto tkhd = path(moov, {"trak", "tkhd"});
  auto stsd = path(moov, {"trak", "mdia", "minf", "stbl", "stsd"});
  if (!mvhd || !mdhd || !tkhd || !stsd) return "its movie header is incomplete";
  auto movieTimes = headerTimes(*mvhd);
  auto mediaTimes = headerTimes(*mdhd);
  if (!movieTimes || !mediaTimes) return "its movie header is damaged";
  if (mediaTimes->timescale != mp4::kTimescale) return "its track is not on this recorder's clock";
  // tkhd ends with width and height in 16.16.
  if (tkhd->payload.size() < 8) return "its track header is damaged";
  auto size = tkhd->payload.last(8);
  track->width = static_cast<std::int32_t>(loadBigEndian<std::uint32_t>(size.data()) >> 16);
  track->height = static_cast<std::int32_t>(loadBigEndian<std::uint32_t>(size.data() + 4) >> 16);
  track->sampleDescription.assign(stsd->whole.begin(), stsd->whole.end());
  track->creationTime = movieTimes->created;
  if (auto delay = presentationDelay(moov)) {
    track->presentationDelay = *delay;
  } else {
    return "its edit list is not one this recorder writes";
  }
  if (auto trex = mp4::child(mvex->payload, fourcc("trex"))) {
    Reader reader(trex->payload);
    if (fullHeader(reader) && reader.skip(8)) {
      defaults->duration = reader.u32().value_or(0);
      defaults->size = reader.u32().value_or(0);
      defaults->flags = reader.u32().value_or(0);
    }
  }
  return std::nullopt;
}

// The samples of one moof whose mdat spans [mediaStart, mediaEnd) of the
// file, appended to `out`; false if the fragment does not hold together.
bool readFragment(std::span<const std::uint8_t> moof, std::uint64_t moofOffset, std::uint64_t mediaStart,
                  std::uint64_t mediaEnd, const TrackDefaults& trackDefaults, std::int64_t* nextTime,
                  std::vector<mp4::Sample>* out) {
  auto boxes = mp4::children(moof);
  if (!boxes) return false;
  std::vector<mp4::Sample> samples;
  bool sawTrack = false;
  for (const Box& traf : *boxes) {
    if (traf.type != fourcc("traf")) continue;
    if (sawTrack) return false;  // the writer makes one track
    sawTrack = true;
    auto tfhd = mp4::child(traf.payload, fourcc("tfhd"));
    if (!tfhd) return false;
    Reader header(tfhd->payload);
    auto full = fullHeader(header);
    auto trackId = header.u32();
    if (!full || !trackId || *trackId != mp4::kTrackId) return false;
    std::uint64_t base = moofOffset;
    TrackDefaults defaults = trackDefaults;
    if (full->flags & kBaseDataOffset) {
      auto value = header.u64();
      if (!value) return false;
      base = *value;
    }
    if ((full->flags & kDescriptionIndex) && !header.skip(4)) return false;
    if (full->flags & kDefaultDuration) {
      auto value = header.u32();
      if (!value) return false;
      defaults.duration = *value;
    }
    if (full->flags & kDefaultSize) {
      auto value = header.u32();
      if (!value) return false;
      defaults.size = *value;
    }
    if (full->flags & kDefaultFlags) {
      auto value = header.u32();
      if (!value) return false;
      defaults.flags = *value;
    }
    std::int64_t time = *nextTime;
    if (auto tfdt = mp4::child(traf.payload, fourcc("tfdt"))) {
      Reader reader(tfdt->payload);
      auto tfdtFull = fullHeader(reader);
      if (!tfdtFull || tfdtFull->version > 1) return false;
      auto value = reader.word(tfdtFull->version == 1);
      if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)) return false;
      // A fragment that goes back in time is not the writer's.
      if (static_cast<std::int64_t>(*value) < time) return false;
      time = static_cast<std::int64_t>(*value);
    }
    auto all = mp4::children(traf.payload);
    if (!all) return false;
    std::uint64_t dataAt = base;
    for (const Box& trun : *all) {
      if (trun.type != fourcc("trun")) continue;
      Reader reader(trun.payload);
      auto runFull = fullHeader(reader);
      auto count = reader.u32();
      if (!runFull || !count) return false;
      if (runFull->flags & kTrunDataOffset) {
        auto offset = reader.u32();
        if (!offset) return false;
        auto signedOffset = static_cast<std::int32_t>(*offset);
        if (signedOffset < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(signedOffset)) > base) return false;
        dataAt = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(signedOffset));
      }
      std::optional<std::uint32_t> firstFlags;
      if (runFull->flags & kTrunFirstFlags) {
        firstFlags = reader.u32();
        if (!firstFlags) return false;
      }
      // Each entry is at least as long as its fields; a count larger than
      // the box can hold is refused before anything is reserved.
      std::size_t fieldBytes = 4 * (((runFull->flags & kTrunDuration) != 0) + ((runFull->flags & kTrunSize) != 0) +
                                    ((runFull->flags & kTrunFlags) != 0) +
                                    ((runFull->flags & kTrunCompositionOffset) != 0));
      if (fieldBytes > 0 && *count > reader.remaining() / fieldBytes) return false;
      if (fieldBytes == 0 && *count > 1000000) return false;
      for (std::uint32_t i = 0; i < *count; ++i) {
        mp4::Sample sample;
        std::uint32_t flags = i == 0 && firstFlags ? *firstFlags : defaults.flags;
        sample.duration = defaults.duration;
        sample.size = defaults.size;
        if (runFull->flags & kTrunDuration) sample.duration = reader.u32().value_or(0);
        if (runFull->flags & kTrunSize) sample.size = reader.u32().value_or(0);
        if (runFull->flags & kTrunFlags) flags = reader.u32().value_or(flags);
        if (runFull->flags & kTrunCompositionOffset) {
          auto offset = reader.u32();
          // Version 1 offsets are signed; the writer's never go below zero.
          if (!offset || (runFull->version == 1 && static_cast<std::int32_t>(*offset) < 0)) return false;
          sample.compositionOffset = *offset;
        }
        sample.keyframe = (flags & kNonSyncSample) == 0;
        sample.offset = dataAt;
        sample.time = time;
        // Every sample lies inside this fragment's mdat.
        if (sample.size == 0 || dataAt < mediaStart || dataAt > mediaEnd || sample.size > mediaEnd - dataAt)
          return false;
        dataAt += sample.size;
        time += sample.duration;
        samples.push_back(sample);
      }
    }
    *nextTime = time;
  }
  if (samples.empty()) return false;
  out->insert(out->end(), samples.begin(), samples.end());
  return true;
}

// The first of `samples` whose bytes are not pictures as the encoder stores
// them (a zeroed page, a flipped length): the box lengths around them are
// right, so only their NAL units tell. Its index, or samples.size().
std::size_t firstDamagedSample(const ByteSource& source, std::span<const mp4::Sample> samples) {
  // One buffer serves all samples, so its memory is reused from picture to picture.
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The writer never stores a larger one; a larger size is damage too.
    if (samples[i].size > kMovieFragmentBytes) return i;
    bytes.resize(samples[i].size);
    // A failed read counts as damage as well, and the index returned is relative to the span
    // passed in.
    if (!source.read(samples[i].offset, bytes) || !h264::isWellFormedPicture(bytes)) return i;
  }
  return samples.size();
}

}  // namespace

ScanResult scanMovie(const ByteSource& source) {
  auto ftyp = topBoxAt(source, 0);
  if (!ftyp || ftyp->type != fourcc("ftyp")) return {std::nullopt, "it is not an MP4 file"};
  auto reserved = topBoxAt(source, ftyp->offset + ftyp->size);
  if (!reserved) return {std::nullopt, "it ends before its movie header"};

  if (reserved->type == fourcc("mdat")) {
    // Finished: the spanning mdat, then the index.
    auto index = topBoxAt(source, reserved->offset + reserved->size);
    if (!index || index->type != fourcc("moov")) return {std::nullopt, "its media data has no index after it"};
    auto moov = readBox(source, *index, kMaxMovieBox);
    if (!moov) return {std::nullopt, "its index is too large or unreadable"};
    auto payload = std::span<const std::uint8_t>(*moov).subspan(8);
    auto mvhd = mp4::child(payload, fourcc("mvhd"));
    if (!mvhd) return {std::nullopt, "its index is damaged"};
    auto times = headerTimes(*mvhd);
    auto count = sampleCount(payload);
    if (!times || !count || times->timescale == 0) return {std::nullopt, "its index is damaged"};
    ScannedMovie movie;
    movie.finished = true;
    movie.frames = *count;
    movie.duration = times->duration * mp4::kTimescale / times->timescale;
    return {std::move(movie), ""};
  }

  std::optional<TopBox> movieBox = reserved;
  if (reserved->type == fourcc("free")) movieBox = topBoxAt(source, reserved->offset + reserved->size);
  if (!movieBox || movieBox->type != fourcc("moov")) return {std::nullopt, "it has no movie header"};
  auto moov = readBox(source, *movieBox, kMaxMovieBox);
  if (!moov) return {std::nullopt, "its movie header is too large or unreadable"};
  ScannedMovie movie;
  TrackDefaults defaults;
  if (auto problem = readTrack(std::span<const std::uint8_t>(*moov).subspan(movieBox->header), &movie.track, &defaults))
    return {std::nullopt, *problem};

  // Whole fragments, up to the first that is not: a torn one is still typed
  // "free", and the index of an interrupted finish is a second moov.
  std::uint64_t at = movieBox->offset + movieBox->size;
  movie.fragmentsEnd = at;
  std::int64_t nextTime = 0;
  bool sawDamage = false;
  while (at < source.size()) {
    auto moofBox = topBoxAt(source, at);
    if (!moofBox || moofBox->type != fourcc("moof")) break;
    auto mdatBox = topBoxAt(source, moofBox->offset + moofBox->size);
    if (!mdatBox || mdatBox->type != fourcc("mdat")) break;
    auto moof = readBox(source, *moofBox, kMaxFragmentBox);
    if (!moof) break;
    std::uint64_t mediaStart = mdatBox->offset + mdatBox->header;
    std::uint64_t mediaEnd = mdatBox->offset + mdatBox->size;
    std::size_t before = movie.samples.size();
    if (!readFragment(std::span<const std::uint8_t>(*moof).subspan(moofBox->header), moofBox->offset, mediaStart,
                      mediaEnd, defaults, &nextTime, &movie.samples))
      break;
    // Damaged pictures end the movie before them: the samples up to the first
    // one stay, each decodable from those before it, and the index goes
    // where the last of them ends, cutting off the rest.
    std::size_t damaged = before + firstDamagedSample(source, std::span(movie.samples).subspan(before));
    if (damaged < movie.samples.size()) {
      movie.samples.resize(damaged);
      for (std::size_t i = before; i < damaged; ++i)
        movie.fragmentsEnd = std::max(movie.fragmentsEnd, movie.samples[i].offset + movie.samples[i].size);
      sawDamage = true;
      break;
    }
    at = mediaEnd;
    movie.fragmentsEnd = at;
  }
  if (movie.samples.empty())
    return {std::nullopt, sawDamage ? "its first picture is damaged" : "it holds no whole fragment"};
  const mp4::Sample& first = movie.samples.front();
  const mp4::Sample& last = movie.samples.back();
  movie.frames = movie.samples.size();
  // The movie lasts until the last sample's decode time ends, or until a
  // picture shown later than that has been shown as long as it lasts, as the
  // writer's index does.
  std::int64_t end = last.time + last.duration;
  for (const mp4::Sample& sample : movie.samples)
    end = std::max(end, sample.time + sample.compositionOffset - movie.track.presentationDelay +
                            static_cast<std::int64_t>(sample.duration));
  movie.duration = static_cast<std::uint64_t>(end - first.time);
  return {std::move(movie), ""};
}

}  // namespace zorvane
