// What a crash leaves, and what recovery makes of it: a finish stopped after
// each of its writes, a staging file cut at every byte, files that are not
// a take's. Every result is checked with FFmpeg's own tools.
#include "mp4/movie_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/big_endian.h"
#include "platform/files.h"
#include "mp4/mp4_box.h"
#include "mp4/movie_commit.h"
#include "mp4/movie_scan.h"
#include "mp4/movie_writer.h"
#include "support/demux.h"
#include "support/ffprobe.h"
#include "support/files.h"
#include "support/h264_clip.h"
#include "support/mp4_boxes.h"
#include "support/temp_dir.h"

namespace zorvane {
namespace {

using test::ClipKind;
using test::clipOf;
using test::readBytes;
using test::TempDir;
using test::writeBytes;

constexpr std::int64_t kStep = 1000;  // 1/60 s

// A staging file as a killed process leaves it: `count` samples appended,
// so the fragments up to the last keyframe before them are on disk.
std::string stagingFile(const TempDir& dir, const std::string& name, int count) {
  // The clip has keyframes at 0, 10 and 20, and each later keyframe closes the fragment before it.
  // With a count of 25, samples 0 to 9 and 10 to 19 are written as two fragments; with 5, only the
  // headers are.
  const auto& clip = clipOf(ClipKind::kHigh);
  std::string path = dir.file(name);
  auto writer = MovieWriter::create(path, *clip.format);
  EXPECT_TRUE(writer.ok());
  if (!writer.ok()) return path;
  for (int i = 0; i < count; ++i) EXPECT_TRUE(writer.value()->append(clip.samples[i], i * kStep, kStep).ok());
  // Cancelling drops the samples still being gathered, here 20 to 24 of 25, and leaves the whole
  // fragments as they are. A finish would write the index that these tests need to be absent.
  writer.value()->cancel();
  return path;
}

// Returns -1 on a failed probe, on a stream count other than one or on any decode error, so that a
// broken file cannot match an expected count.
std::int64_t playedFrames(const std::string& path) {
  auto probe = test::probeMovie(path);
  if (!probe.ok || probe.streams.size() != 1 || !test::ffmpegDecodeErrors(path).empty()) return -1;
  return probe.streams[0].readFrameCount;
}

void expectPlainMovie(const std::string& path, std::int64_t frames) {
  // The one mdat spans what used to be fragments, so a leftover moof at the top level fails here.
  // The order also shows that the index was written behind the media, not in front of it.
  EXPECT_EQ(test::topLevelBoxes(path), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  // An mvex tells players to expect fragments, which a plain movie no longer has.
  for (const auto& type : test::movieChildren(path)) EXPECT_NE(type, "mvex");
  auto probe = test::probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  // The first count comes from the index and the second from reading the packets; an index that
  // lists samples the file does not hold would make them differ.
  EXPECT_EQ(probe.streams[0].frameCount, frames);
  EXPECT_EQ(probe.streams[0].readFrameCount, frames);
  EXPECT_EQ(probe.streams[0].durationTs, frames * kStep);
  EXPECT_EQ(test::ffmpegDecodeErrors(path), "");
  EXPECT_EQ(test::gstreamerPlayErrors(path), "");
}

// --- A finish cut short after each of its writes ---

struct StepCase {
  const char* name;
  // Without a value the commit runs through all its steps.
  std::optional<CommitStep> stopAfter;
  bool playsAsPlainMovie;  // else as fragments, or only once recovered
};

const StepCase kStepCases[] = {
    {"AfterTheCut", CommitStep::kTruncated, false},
    {"AfterTheIndexWrite", CommitStep::kIndexWritten, false},
    {"AfterTheIndexSync", CommitStep::kIndexSynced, false},
    {"AfterNamingTheIndex", CommitStep::kIndexNamed, false},
    {"AfterHidingTheFragments", CommitStep::kFragmentsHidden, true},
    {"Whole", std::nullopt, true},
};

void PrintTo(const StepCase& test, std::ostream* out) { *out << test.name; }

class MovieCommitStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(MovieCommitStepTest, LeavesAFileThatPlaysOrRecovers) {
  const StepCase& test = GetParam();
  TempDir dir;
  std::string staging = stagingFile(dir, "take.mp4.id.partial", 25);  // 20 on disk
  {
    // Opened for both, since the scan reads and the commit writes through the same descriptor.
    int fd = ::open(staging.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    FileSource source(fd, std::filesystem::file_size(staging));
    ScanResult scan = scanMovie(source);
    ASSERT_TRUE(scan.movie) << scan.error;
    ASSERT_EQ(scan.movie->frames, 20u);
    // The index is built from what the scan found in the file, not from the clip, as recovery has
    // to do it.
    auto index = mp4::movieIndex(scan.movie->track, scan.movie->samples, scan.movie->duration);
    // Everything from fragmentsEnd on is outside the whole fragments, so the index can go there. A
    // commit stopped early on request still reports ok.
    ASSERT_TRUE(commitMovieIndex(fd, scan.movie->fragmentsEnd, index, test.stopAfter).ok());
    ::close(fd);
  }
  // AfterNamingTheIndex falls in neither branch: how players read the file at that point is left
  // open, and only the recovery below is checked.
  if (test.playsAsPlainMovie) {
    expectPlainMovie(staging, 20);
  } else if (test.stopAfter != CommitStep::kIndexNamed) {
    // The fragments still play; the index is a free box nobody reads.
    EXPECT_EQ(playedFrames(staging), 20);
  }
  // Whatever the step, recovery makes the same plain movie.
  std::string destination = dir.file("take.mp4");
  // For the last two cases the staging file is already a plain movie, so this also checks that
  // recovery accepts a finished one.
  RecoveryResult recovered = recoverMovie(staging, destination);
  ASSERT_TRUE(recovered.movie) << recovered.error;
  EXPECT_EQ(recovered.movie->path, destination);
  EXPECT_EQ(recovered.movie->frames, 20u);
  // In seconds: 20 frames of 1000 ticks at 60000 a second are a third of a second.
  EXPECT_DOUBLE_EQ(recovered.movie->duration, 20.0 * kStep / mp4::kTimescale);
  EXPECT_FALSE(pathExists(staging));
  expectPlainMovie(destination, 20);
}

INSTANTIATE_TEST_SUITE_P(All, MovieCommitStepTest, ::testing::ValuesIn(kStepCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- A staging file cut at every byte ---

TEST(MovieScan, EveryPrefixReadsAsItsWholeFragments) {
  TempDir dir;
  std::string staging = stagingFile(dir, "take.partial", 25);
  std::vector<std::uint8_t> bytes = readBytes(staging);
  ScanResult whole = scanMovie(MemorySource(bytes));
  ASSERT_TRUE(whole.movie) << whole.error;
  ASSERT_EQ(whole.movie->samples.size(), 20u);
  // Sample 9 is the last before the keyframe at 10, so its final byte is also the end of the first
  // fragment.
  const mp4::Sample& tenth = whole.movie->samples[9];
  const std::uint64_t firstFragmentEnd = tenth.offset + tenth.size;

  std::uint64_t lastFrames = 0;
  // Runs from the empty file to the whole one, both included.
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    ScanResult scan = scanMovie(MemorySource(std::span(bytes).first(length)));
    std::uint64_t frames = scan.movie ? scan.movie->frames : 0;
    // The file ends with the second fragment, so a cut one byte short of the end still gives 10
    // frames, and only the full length gives 20.
    std::uint64_t expected = length >= bytes.size() ? 20 : length >= firstFragmentEnd ? 10 : 0;
    ASSERT_EQ(frames, expected) << "cut at " << length << ": " << scan.error;
    if (!scan.movie) {
      ASSERT_FALSE(scan.error.empty()) << length;
      continue;
    }
    // A commit writes from this position on, so it must not lie past the bytes that are there.
    ASSERT_LE(scan.movie->fragmentsEnd, length);
    // More bytes must not lead to fewer frames.
    ASSERT_GE(frames, lastFrames);
    lastFrames = frames;
  }
}

TEST(MovieRecovery, CutsOffATornFragmentAndKeepsTheOnesBefore) {
  TempDir dir;
  std::string staging = stagingFile(dir, "take.partial", 25);
  std::vector<std::uint8_t> bytes = readBytes(staging);
  // A kill inside the second fragment's write.
  bytes.resize(bytes.size() - 100);
  // The file ends with the second fragment's media, so losing 100 bytes tears that fragment and
  // leaves the first alone.
  writeBytes(staging, bytes);
  std::string destination = dir.file("take.mp4");
  RecoveryResult recovered = recoverMovie(staging, destination);
  ASSERT_TRUE(recovered.movie) << recovered.error;
  EXPECT_EQ(recovered.movie->frames, 10u);
  expectPlainMovie(destination, 10);
}

// --- Pictures damaged inside whole fragments ---

// The samples of a staging file as the scan reads them, undamaged.
std::vector<mp4::Sample> samplesOf(const std::vector<std::uint8_t>& bytes) {
  // EXPECT, because a function that returns a value cannot use ASSERT; callers get an empty list
  // on failure and check its size themselves.
  ScanResult scan = scanMovie(MemorySource(bytes));
  EXPECT_TRUE(scan.movie) << scan.error;
  return scan.movie ? scan.movie->samples : std::vector<mp4::Sample>{};
}

// The first sample whose bytes differ between the two files.
std::size_t firstChanged(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after,
                         const std::vector<mp4::Sample>& samples) {
  // Only sample bytes are compared, so a change elsewhere goes unnoticed. Both buffers need the
  // same layout, as the offsets serve for both; with no difference the result is the sample count.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto offset = static_cast<std::ptrdiff_t>(samples[i].offset);
    if (!std::equal(before.begin() + offset, before.begin() + offset + samples[i].size, after.begin() + offset))
      return i;
  }
  return samples.size();
}

void zeroPage(std::vector<std::uint8_t>& bytes, std::uint64_t from) {
  // The start need not be a page boundary. One case passes a picture's offset as it is; the other
  // rounds up to the first boundary behind its 4-byte length, so an offset of 5000 gives 9099 /
  // 4096 * 4096 = 8192. The end is held to the file's size.
  std::uint64_t end = std::min<std::uint64_t>(from + 4096, bytes.size());
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(end), 0);
}

struct DamageCase {
  const char* name;
  // Must change bytes in place and keep the size, or the sample offsets no longer fit. Flipping
  // 0x01 in a length's last byte moves it by one; flipping 0x80 in its first byte moves it by
  // 2^31.
  void (*damage)(std::vector<std::uint8_t>& bytes, const std::vector<mp4::Sample>& samples);
};

// Each in the second fragment (samples 10 to 19): the first stays whole.
const DamageCase kDamageCases[] = {
    // A disk page lost inside a picture: its lengths still add up.
    {"ZeroedPageInsideAPicture",
     [](auto& bytes, const auto& samples) { zeroPage(bytes, (samples[13].offset + 4 + 4095) / 4096 * 4096); }},
    {"ZeroedPageOverALength", [](auto& bytes, const auto& samples) { zeroPage(bytes, samples[15].offset); }},
    {"LengthOneOff", [](auto& bytes, const auto& samples) { bytes[samples[12].offset + 3] ^= 0x01; }},
    {"LengthFlippedHigh", [](auto& bytes, const auto& samples) { bytes[samples[17].offset] ^= 0x80; }},
};

void PrintTo(const DamageCase& test, std::ostream* out) { *out << test.name; }

class MovieRecoveryDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(MovieRecoveryDamageTest, KeepsThePicturesBeforeTheFirstDamagedOne) {
  TempDir dir;
  std::string staging = stagingFile(dir, "take.partial", 25);
  const std::vector<std::uint8_t> whole = readBytes(staging);
  const std::vector<mp4::Sample> samples = samplesOf(whole);
  ASSERT_EQ(samples.size(), 20u);
  std::vector<std::uint8_t> bytes = whole;
  GetParam().damage(bytes, samples);
  // Measured rather than assumed: a page boundary found by rounding up may already lie in a later
  // picture than the one the case names.
  const std::size_t kept = firstChanged(whole, bytes, samples);
  // These bounds prove that the damage hit the second fragment, and that it hit a picture at all.
  ASSERT_GE(kept, 10u);
  ASSERT_LT(kept, 20u);
  writeBytes(staging, bytes);

  std::string destination = dir.file("take.mp4");
  RecoveryResult recovered = recoverMovie(staging, destination);
  ASSERT_TRUE(recovered.movie) << recovered.error;
  EXPECT_EQ(recovered.movie->frames, kept);
  expectPlainMovie(destination, static_cast<std::int64_t>(kept));
  const auto& clip = clipOf(ClipKind::kHigh);
  std::vector<test::DemuxedPacket> packets = test::demux(destination);
  ASSERT_EQ(packets.size(), kept);
  // Compared with the encoder's own output, so a kept picture that was altered or shifted would
  // show even if it still decodes.
  for (std::size_t i = 0; i < kept; ++i) EXPECT_TRUE(packets[i].data == *clip.samples[i].data) << i;
}

INSTANTIATE_TEST_SUITE_P(All, MovieRecoveryDamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Past 4 GiB ---

TEST(MovieRecovery, PastFourGibibytesTheIndexTakesWideOffsets) {
  // A fragment whose samples lie beyond 4 GiB, behind a hole in its mdat (a
  // sparse file, so the test writes kilobytes): the offsets need co64, the
  // spanning mdat its 64-bit size.
  TempDir dir;
  // The fragment built below supplies samples 20 to 24, the ones this file lacks, so the recovered
  // movie holds all 25.
  std::string staging = stagingFile(dir, "take.partial", 25);
  const auto& clip = clipOf(ClipKind::kHigh);
  const std::uint64_t fragmentAt = std::filesystem::file_size(staging);
  // More than 32 bits can count, so that even the first sample behind the hole needs a wide
  // offset.
  const std::uint64_t hole = (std::uint64_t{1} << 32) + 12345;
  std::vector<mp4::Sample> far;
  std::uint64_t dataBytes = 0;
  for (int i = 20; i < 25; ++i) {
    // The offset stays 0 and is not used: the fragment describes its samples by size from one base
    // offset.
    far.push_back(mp4::Sample{0, static_cast<std::uint32_t>(clip.samples[i].data->size()), i * kStep,
                              static_cast<std::uint32_t>(kStep), clip.samples[i].keyframe});
    dataBytes += far.back().size;
  }
  mp4::BoxWriter moof;
  moof.begin(mp4::fourcc("moof"));
  moof.beginFull(mp4::fourcc("mfhd"), 0, 0);
  // Follows the two fragments already in the file.
  moof.u32(3);
  moof.end();
  moof.begin(mp4::fourcc("traf"));
  moof.beginFull(mp4::fourcc("tfhd"), 0, 0x000001);  // an absolute base offset
  moof.u32(mp4::kTrackId);
  // The base offset depends on the size of the finished moof, so its place is remembered and the
  // zero written here is replaced later.
  const std::size_t baseAt = moof.size();
  moof.u64(0);
  moof.end();
  moof.beginFull(mp4::fourcc("tfdt"), 1, 0);
  // The decode time goes on where sample 19 ended, at 20000 ticks.
  moof.u64(20 * kStep);
  moof.end();
  // The flags announce a data offset, then duration, size and flags for each sample; the writes
  // below must keep to that order.
  moof.beginFull(mp4::fourcc("trun"), 0, 0x000701);
  moof.u32(static_cast<std::uint32_t>(far.size()));
  // A data offset of 0, so the samples start right at the base offset.
  moof.u32(0);
  for (const auto& sample : far) {
    moof.u32(sample.duration);
    moof.u32(sample.size);
    // A keyframe is marked as depending on no other sample, the rest as dependent and not a sync
    // point.
    moof.u32(sample.keyframe ? 0x02000000 : 0x01010000);
  }
  moof.end();
  moof.end();
  moof.end();
  const std::uint64_t mediaAt = fragmentAt + moof.size();
  // 16 bytes of mdat header: a 4-byte size, the type and an 8-byte size.
  const std::uint64_t dataAt = mediaAt + 16 + hole;
  // Overwrites the eight zero bytes in place, so the moof keeps the size that dataAt was computed
  // from.
  storeBigEndian(moof.bytes().data() + baseAt, dataAt);
  std::vector<std::uint8_t> header = moof.bytes();
  // A 32-bit size of 1 means that the real size follows the type as 64 bits.
  putBigEndian(header, std::uint32_t{1});
  header.insert(header.end(), {'m', 'd', 'a', 't'});
  putBigEndian(header, 16 + hole + dataBytes);
  std::vector<std::uint8_t> data;
  for (int i = 20; i < 25; ++i) data.insert(data.end(), clip.samples[i].data->begin(), clip.samples[i].data->end());
  {
    int fd = ::open(staging.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Opened without truncation, so the first two fragments stay. The bytes between the header and
    // the data are not written and read as zeros.
    ASSERT_TRUE(writeAllAt(fd, header, fragmentAt).ok());
    ASSERT_TRUE(writeAllAt(fd, data, dataAt).ok());
    ::close(fd);
  }

  std::string destination = dir.file("take.mp4");
  RecoveryResult recovered = recoverMovie(staging, destination);
  ASSERT_TRUE(recovered.movie) << recovered.error;
  EXPECT_EQ(recovered.movie->frames, 25u);
  // The hole is still in the file, so the samples were indexed where they lay and not packed
  // together.
  EXPECT_GT(std::filesystem::file_size(destination), hole);
  std::vector<std::string> tables;
  for (const auto& type : test::sampleTables(destination)) tables.push_back(type);
  // One table of wide offsets has to serve the near samples too, so no narrow one may be left
  // beside it.
  EXPECT_NE(std::find(tables.begin(), tables.end(), "co64"), tables.end());
  EXPECT_EQ(std::find(tables.begin(), tables.end(), "stco"), tables.end());
  expectPlainMovie(destination, 25);
  std::vector<test::DemuxedPacket> packets = test::demux(destination);
  ASSERT_EQ(packets.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(packets[i].data == *clip.samples[i].data) << i;
}

// --- What cannot be recovered stays as it was ---

struct RefusalCase {
  const char* name;
  // Makes the staging file and may plant the destination; returns the
  // staging path.
  std::string (*make)(const TempDir& dir, const std::string& destination);
  // Matched as a substring, which tells the intended refusal from one for another reason.
  const char* said;  // part of the error line
  // DestinationFolderMissing replaces this with a path in a folder that nothing creates.
  const char* destination = "take.mp4";
};

const RefusalCase kRefusalCases[] = {
    {"NotAMovie",
     [](const TempDir& dir, const std::string&) {
       std::string path = dir.file("notes.partial");
       std::ofstream(path) << "a shopping list, not a movie\n";
       return path;
     },
     "not an MP4"},
    {"HeadersOnly", [](const TempDir& dir, const std::string&) { return stagingFile(dir, "take.partial", 5); },
     "no whole fragment"},
    {"DestinationExists",
     [](const TempDir& dir, const std::string& destination) {
       // Planted under the final name, so recovery has to refuse although the staging file itself
       // is sound.
       std::ofstream(destination) << "someone else's";
       return stagingFile(dir, "take.partial", 25);
     },
     "already exists"},
    {"NoStagingFile", [](const TempDir& dir, const std::string&) { return dir.file("missing.partial"); },
     "cannot open"},
    {"FirstPictureDamaged",
     [](const TempDir& dir, const std::string&) {
       std::string path = stagingFile(dir, "take.partial", 25);
       std::vector<std::uint8_t> bytes = readBytes(path);
       // Flips a bit in the third byte of the first picture's length, which moves it by 16384.
       // With no good picture in front of it, there is nothing to keep.
       bytes[samplesOf(bytes).front().offset + 2] ^= 0x40;
       writeBytes(path, bytes);
       return path;
     },
     "first picture is damaged"},
    {"DestinationFolderMissing",
     [](const TempDir& dir, const std::string&) { return stagingFile(dir, "take.partial", 25); },
     "cannot use the folder", "gone/take.mp4"},
};

void PrintTo(const RefusalCase& test, std::ostream* out) { *out << test.name; }

class MovieRecoveryRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MovieRecoveryRefusalTest, SaysWhyAndChangesNothing) {
  const RefusalCase& test = GetParam();
  TempDir dir;
  std::string destination = dir.file(test.destination);
  std::string staging = test.make(dir, destination);
  // Both files are read after the case has set them up and before recovery runs, so the comparison
  // below covers the planted destination too.
  std::vector<std::uint8_t> before = readBytes(staging);
  std::vector<std::uint8_t> destinationBefore = readBytes(destination);
  RecoveryResult result = recoverMovie(staging, destination);
  EXPECT_FALSE(result.movie);
  EXPECT_NE(result.error.find(test.said), std::string::npos) << result.error;
  // The reason has to fit on one line.
  EXPECT_EQ(result.error.find('\n'), std::string::npos);
  EXPECT_EQ(readBytes(staging), before);
  EXPECT_EQ(readBytes(destination), destinationBefore);
}

INSTANTIATE_TEST_SUITE_P(All, MovieRecoveryRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane
