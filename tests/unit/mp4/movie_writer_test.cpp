#include "mp4/movie_writer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "mp4/movie_recovery.h"
#include "mp4/movie_scan.h"
#include "support/demux.h"
#include "support/h264_clip.h"
#include "support/ffprobe.h"
#include "support/files.h"
#include "support/mp4_boxes.h"
#include "support/reordered_clip.h"
#include "support/temp_dir.h"

namespace zorvane {
namespace {

using test::demux;
using test::DemuxedPacket;
using test::ffmpegDecodeErrors;
using test::ffprobeSeconds;
using test::ProbedStream;
using test::ProbeResult;
using test::probeMovie;

constexpr int kWidth = test::kClipWidth;
constexpr int kHeight = test::kClipHeight;

using test::Clip;
using test::ClipKind;
using test::clipOf;

using test::TempDir;  // ours, from support/


std::vector<std::int64_t> evenly(int count, std::int64_t step, std::int64_t jitter = 0) {
  std::vector<std::int64_t> times;
  for (int i = 0; i < count; ++i) times.push_back(i * step + (i % 3) * jitter);
  return times;
}

// --- Timing: what goes in comes out, and the movie ends where it is told ---

struct TimingCase {
  const char* name;
  ClipKind kind;
  const char* profile;              // as ffprobe names what the encoder made
  std::vector<std::int64_t> pts;    // one sample each
  std::int64_t lastDuration;        // the duration the last sample is appended with
  std::int64_t endTime;
  std::vector<std::int64_t> stored;  // the times expected in the file; empty: pts up to `kept`
  std::size_t kept = 0;              // samples expected in the file; 0: all
  std::int64_t fileEnd = -1;         // where the file really ends; -1: endTime
  std::vector<std::int64_t> durations = {};  // each sample's but the last; empty: up to its successor and a tick
};

// 60 samples, eight to a fragment's longest span: most are on disk long
// before the end is known.
constexpr std::int64_t kFragmentStep = kMovieFragmentSpan / 8;
const std::vector<std::int64_t> kManyFragments = evenly(60, kFragmentStep);

const TimingCase kTimingCases[] = {
    {"HighEndsWhereTheLastSampleEnds", ClipKind::kHigh, "High", evenly(30, 2000), 2000, 60000, {}},
    {"HighCutsALongLastSample", ClipKind::kHigh, "High", evenly(45, 1000, 7), 30000, 44 * 1000 + 14 + 700, {}},
    {"BaselineStretchesToALateEnd", ClipKind::kBaseline, "Constrained Baseline", evenly(20, 1001), 1001,
     19 * 1001 + 4567, {}},
    {"BaselineSingleSample", ClipKind::kBaseline, "Constrained Baseline", {0}, 1000, 1001, {}},
    {"EqualTimesGoOneTickApart", ClipKind::kHigh, "High", {0, 1000, 1000, 2000}, 1000, 3000, {0, 1000, 1001, 2000}},
    // The recorder gives a sample followed by one of the same time 1/600 s.
    {"EqualTimesKeepTheFirstSampleForItsDuration", ClipKind::kHigh, "High", {0, 1000, 1000, 2000}, 1000, 3000,
     {0, 1000, 1100, 2000}, 0, -1, {1000, 100, 900}},
    // Samples appended after the end time are taken out again.
    {"DropsSamplesPastTheEndAndCutsTheOneSpanningIt", ClipKind::kHigh, "High", evenly(30, 2000), 2000, 35000, {},
     18},
    {"DropsTheSampleStartingAtTheEnd", ClipKind::kHigh, "High", evenly(30, 2000), 2000, 20000, {}, 10},
    {"KeepsTheFirstSampleForOneTickWhenAllLiePastTheEnd", ClipKind::kBaseline, "Constrained Baseline",
     {0, 1000, 2000}, 1000, 0, {}, 1, 1},
    {"CutsAfterManyFragments", ClipKind::kHigh, "High", kManyFragments, kFragmentStep, 30 * kFragmentStep + 700, {},
     31},
    // Samples already on disk past the end are left out of the index all
    // the same: the movie still ends exactly at the end time.
    {"LeavesOutSamplesOnDiskPastTheEnd", ClipKind::kHigh, "High", kManyFragments, kFragmentStep,
     5 * kFragmentStep + 700, {}, 6},
};

void PrintTo(const TimingCase& test, std::ostream* out) { *out << test.name; }

class MovieWriterTimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(MovieWriterTimingTest, StoresSamplesUnchangedAndEndsAtEndTime) {
  const TimingCase& test = GetParam();
  const Clip& clip = clipOf(test.kind);
  ASSERT_GE(clip.samples.size(), test.pts.size());
  TempDir dir;
  std::string path = dir.file("take.mp4");

  auto writer = MovieWriter::create(path, *clip.format);
  ASSERT_TRUE(writer.ok()) << writer.status().code;
  for (std::size_t i = 0; i < test.pts.size(); ++i) {
    bool last = i + 1 == test.pts.size();
    std::int64_t duration = last                      ? test.lastDuration
                            : !test.durations.empty() ? test.durations[i]
                                                      : test.pts[i + 1] - test.pts[i] + 1;
    ASSERT_TRUE(writer.value()->isReadyForMoreMediaData());
    Status appended = writer.value()->append(clip.samples[i], test.pts[i], duration);
    ASSERT_TRUE(appended.ok()) << "sample " << i << ": " << appended.code;
  }
  EXPECT_EQ(writer.value()->sampleCount(), static_cast<std::int64_t>(test.pts.size()));
  Status finished = writer.value()->finish(test.endTime);
  ASSERT_TRUE(finished.ok()) << finished.code;
  EXPECT_FALSE(writer.value()->isWriting());

  const std::size_t kept = test.kept != 0 ? test.kept : test.pts.size();
  const std::int64_t fileEnd = test.fileEnd >= 0 ? test.fileEnd : test.endTime;
  EXPECT_EQ(writer.value()->sampleCount(), static_cast<std::int64_t>(kept));
  EXPECT_EQ(writer.value()->finishedDuration(), fileEnd);

  ProbeResult probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  const ProbedStream& stream = probe.streams[0];
  EXPECT_EQ(stream.codecName, "h264");
  EXPECT_EQ(stream.profile, test.profile);
  EXPECT_EQ(stream.width, kWidth);
  EXPECT_EQ(stream.height, kHeight);
  EXPECT_EQ(stream.timeBase, "1/60000");
  EXPECT_EQ(stream.frameCount, static_cast<std::int64_t>(kept));
  EXPECT_EQ(stream.readFrameCount, static_cast<std::int64_t>(kept));
  EXPECT_EQ(stream.durationTs, fileEnd);
  EXPECT_EQ(stream.duration, ffprobeSeconds(fileEnd, kMovieTimescale));
  EXPECT_EQ(probe.formatDuration, ffprobeSeconds(fileEnd, kMovieTimescale));
  EXPECT_EQ(ffmpegDecodeErrors(path), "");

  std::vector<std::int64_t> stored = test.stored;
  if (stored.empty()) stored.assign(test.pts.begin(), test.pts.begin() + static_cast<std::ptrdiff_t>(kept));
  std::vector<DemuxedPacket> packets = demux(path);
  ASSERT_EQ(packets.size(), stored.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(packets[i].pts, stored[i]);
    EXPECT_EQ(packets[i].keyframe, clip.samples[i].keyframe);
    EXPECT_TRUE(packets[i].data == *clip.samples[i].data) << "sample bytes changed on the way";
  }
}

INSTANTIATE_TEST_SUITE_P(All, MovieWriterTimingTest, ::testing::ValuesIn(kTimingCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The same picture in a bigger sample: filler data (NAL type 12) after it,
// which decoders skip.
EncodedSample withFiller(const EncodedSample& sample, std::size_t fillerBytes) {
  auto data = std::make_shared<std::vector<std::uint8_t>>(*sample.data);
  const std::size_t nalSize = 1 + fillerBytes + 1;  // header, 0xff bytes, stop bit
  for (int shift = 24; shift >= 0; shift -= 8) data->push_back(static_cast<std::uint8_t>(nalSize >> shift));
  data->push_back(12);
  data->insert(data->end(), fillerBytes, 0xff);
  data->push_back(0x80);
  EncodedSample padded = sample;
  padded.data = std::move(data);
  return padded;
}

// The file as a reader finds it while the writer is still open. Fragments
// become visible once their sync is done, beside the writer, when the
// syncer names them in the file: probed again after each change to the
// file, until `frames` show or the changes stop coming for a long while.
ProbeResult probeOnceVisible(const std::string& path, std::int64_t frames) {
  UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  EXPECT_GE(changes.get(), 0) << std::strerror(errno);
  EXPECT_GE(::inotify_add_watch(changes.get(), path.c_str(), IN_MODIFY), 0) << std::strerror(errno);
  ProbeResult probe;
  for (;;) {
    // Watched before each look, so a change after the look wakes the wait.
    probe = probeMovie(path);
    if (probe.ok && probe.streams.size() == 1 && probe.streams[0].readFrameCount >= frames) break;
    pollfd changed{changes.get(), POLLIN, 0};
    if (::poll(&changed, 1, 30000) != 1) break;
    char events[4096];
    while (::read(changes.get(), events, sizeof events) > 0) {
    }
  }
  return probe;
}

// What a crash would leave: the file as it is on disk while the writer is
// still open, read by tools that know nothing of the writer.
TEST(MovieWriterFragments, EveryWholeFragmentPlaysWhileTheTakeGoesOn) {
  const Clip& clip = clipOf(ClipKind::kHigh);  // keyframes at 0, 10, 20...
  TempDir dir;
  std::string path = dir.file("take.mp4");
  auto writer = MovieWriter::create(path, *clip.format);
  ASSERT_TRUE(writer.ok());
  for (std::size_t i = 0; i < 25; ++i)
    ASSERT_TRUE(writer.value()->append(clip.samples[i], static_cast<std::int64_t>(i) * 1000, 1000).ok());
  // Samples 20 to 24 are the fragment being gathered.
  ProbeResult probe = probeOnceVisible(path, 20);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].readFrameCount, 20);
  EXPECT_EQ(ffmpegDecodeErrors(path), "");
  EXPECT_EQ(test::gstreamerPlayErrors(path), "");
  std::vector<DemuxedPacket> packets = demux(path);
  ASSERT_EQ(packets.size(), 20u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].pts, static_cast<std::int64_t>(i) * 1000);
    EXPECT_EQ(packets[i].keyframe, clip.samples[i].keyframe);
    EXPECT_TRUE(packets[i].data == *clip.samples[i].data) << i;
  }
  writer.value()->cancel();
}

TEST(MovieWriterFragments, NoFragmentSpansMoreThanItsTimeOrByteBudget) {
  const Clip& clip = clipOf(ClipKind::kHigh);
  TempDir dir;
  struct Case {
    const char* name;
    std::int64_t step;
    std::size_t filler;
    std::size_t appended;
    std::int64_t onDisk;
  };
  // Nine samples a third of a fragment's span apart: one ends after three,
  // keyframes or not. Four samples of half the byte budget: each ends the
  // one before.
  const Case cases[] = {
      {"Span", kMovieFragmentSpan / 3, 0, 9, 6},
      {"Bytes", 1000, kMovieFragmentBytes / 2, 4, 3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string path = dir.file(std::string(test.name) + ".mp4");
    auto writer = MovieWriter::create(path, *clip.format);
    ASSERT_TRUE(writer.ok());
    for (std::size_t i = 0; i < test.appended; ++i) {
      EncodedSample sample = test.filler ? withFiller(clip.samples[i], test.filler) : clip.samples[i];
      ASSERT_TRUE(writer.value()->append(sample, static_cast<std::int64_t>(i) * test.step, test.step).ok());
    }
    ProbeResult probe = probeOnceVisible(path, test.onDisk);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].readFrameCount, test.onDisk);
    writer.value()->cancel();
  }
}

TEST(MovieWriterEnd, EndingTheSessionTellsWhatTheFileWillHold) {
  const Clip& clip = clipOf(ClipKind::kHigh);
  TempDir dir;
  std::string path = dir.file("take.mp4");
  auto writer = MovieWriter::create(path, *clip.format);
  ASSERT_TRUE(writer.ok());
  for (std::size_t i = 0; i < 30; ++i)
    ASSERT_TRUE(writer.value()->append(clip.samples[i], static_cast<std::int64_t>(i) * 2000, 2000).ok());
  ASSERT_TRUE(writer.value()->endSession(35000).ok());
  EXPECT_EQ(writer.value()->sampleCount(), 18);
  EXPECT_EQ(writer.value()->finishedDuration(), 35000);
  // Ended, not finished: nothing more goes in, and the file is still open.
  EXPECT_EQ(writer.value()->append(clip.samples[30], 60000, 2000).code, status_code::kWriterNotWriting);
  EXPECT_TRUE(writer.value()->isWriting());
  ASSERT_TRUE(writer.value()->finish(35000).ok());
  EXPECT_EQ(writer.value()->sampleCount(), 18);
  ProbeResult probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].frameCount, 18);
  EXPECT_EQ(probe.streams[0].durationTs, 35000);
}

TEST(MovieWriterProbe, DecodeCheckStillSeesDamagedPictures) {
  // The timing cases rely on the decode check ignoring uneven spacing; it
  // must not ignore pictures that do not decode.
  const Clip& clip = clipOf(ClipKind::kHigh);
  TempDir dir;
  std::string path = dir.file("take.mp4");
  auto writer = MovieWriter::create(path, *clip.format);
  ASSERT_TRUE(writer.ok());
  for (std::size_t i = 0; i < 30; ++i)
    ASSERT_TRUE(writer.value()->append(clip.samples[i], static_cast<std::int64_t>(i) * 1000, 1000).ok());
  ASSERT_TRUE(writer.value()->finish(30000).ok());
  ASSERT_EQ(ffmpegDecodeErrors(path), "");

  std::string bytes = test::readFile(path);
  std::size_t media = bytes.find("mdat");
  ASSERT_NE(media, std::string::npos);
  // Inside the media data, past the first picture's headers: the index stays
  // intact, so only decoding can find the damage.
  for (std::size_t at = media + 400; at < media + 20000 && at + 24 < bytes.size(); at += 997)
    for (std::size_t k = 0; k < 24; ++k) bytes[at + k] = static_cast<char>(bytes[at + k] ^ 0x5a);
  test::writeFile(path, bytes);
  EXPECT_NE(ffmpegDecodeErrors(path), "");
}

TEST(MovieWriterClip, HasKeyframesOnlyWhereTheEncoderPutThem) {
  // The timing cases compare key flags with the encoder's; that only proves
  // something if both kinds occur.
  const Clip& clip = clipOf(ClipKind::kHigh);
  ASSERT_FALSE(clip.samples.empty());
  EXPECT_TRUE(clip.samples[0].keyframe);
  EXPECT_FALSE(clip.samples[1].keyframe);
  EXPECT_TRUE(clip.samples[10].keyframe);
}

// --- Reordered pictures (B-frames) ---

// How a take with B-frames leaves its file.
enum class ReorderedEnd { kFinish, kCancel, kPreserve, kRecover };

struct ReorderedCase {
  const char* name;
  ReorderedEnd end;
  std::size_t appended;  // of the clip's samples, in decode order
  std::int64_t endTime;  // for kFinish: a presentation time; -1: after the last picture
};

const ReorderedCase kReorderedCases[] = {
    {"FinishedAfterTheLastPicture", ReorderedEnd::kFinish, 60, -1},
    // 0.5 s: the sample shown at 0.542 s is decoded before two shown
    // earlier, so it stays in the index, outside the movie.
    {"FinishedWhereAPictureDecodedEarlierIsShownAfterTheEnd", ReorderedEnd::kFinish, 60, 30000},
    {"FinishedInsideTheFirstPicture", ReorderedEnd::kFinish, 60, 700},
    // What a kill leaves: the whole fragments, read as they are.
    {"KilledWhileRecording", ReorderedEnd::kCancel, 45, 0},
    {"Preserved", ReorderedEnd::kPreserve, 45, 0},
    {"KilledThenRecovered", ReorderedEnd::kRecover, 45, 0},
};

void PrintTo(const ReorderedCase& test, std::ostream* out) { *out << test.name; }

class MovieWriterReorderedTest : public ::testing::TestWithParam<ReorderedCase> {};

TEST_P(MovieWriterReorderedTest, PlaysThePicturesWhenTheEncoderMeantThem) {
  const ReorderedCase& test = GetParam();
  const test::ReorderedClip& clip = test::reorderedClip();
  ASSERT_EQ(clip.samples.size(), 60u);
  ASSERT_GT(clip.presentationDelay, 0) << "the clip has no B-frames";
  TempDir dir;
  std::string path = dir.file("take.mp4.id.partial");
  auto writer = MovieWriter::create(path, *clip.format, clip.presentationDelay);
  ASSERT_TRUE(writer.ok()) << writer.status().code;
  for (std::size_t i = 0; i < test.appended; ++i) {
    const test::ReorderedSample& sample = clip.samples[i];
    std::int64_t duration = i + 1 < clip.samples.size() ? clip.samples[i + 1].decodeTime - sample.decodeTime : 2000;
    ASSERT_TRUE(writer.value()->append(sample.sample, sample.decodeTime, duration, sample.compositionOffset).ok()) << i;
  }

  // What the movie must hold: `kept` samples in decode order, shown up to
  // `end`; for fragments (no end in the file) every one of them.
  std::size_t kept = test.appended;
  std::int64_t end = 0;
  bool hasEnd = true;
  switch (test.end) {
    case ReorderedEnd::kFinish: {
      end = test.endTime >= 0 ? test.endTime : clip.captureTimes.back() + 2000;
      kept = 1;
      for (std::size_t i = 0; i < test.appended; ++i)
        if (clip.samples[i].presentation < end) kept = i + 1;
      ASSERT_TRUE(writer.value()->endSession(end).ok());
      EXPECT_EQ(writer.value()->sampleCount(), static_cast<std::int64_t>(kept));
      EXPECT_EQ(writer.value()->finishedDuration(), end);
      ASSERT_TRUE(writer.value()->finish(end).ok());
      break;
    }
    case ReorderedEnd::kPreserve:
      ASSERT_TRUE(writer.value()->preserve());
      break;
    case ReorderedEnd::kCancel:
    case ReorderedEnd::kRecover:
      writer.value()->cancel();
      // The fragments of the last keyframes are still being gathered.
      kept = static_cast<std::size_t>(writer.value()->sampleCount());
      ASSERT_GE(kept, 20u);
      ASSERT_LT(kept, test.appended);
      hasEnd = test.end == ReorderedEnd::kRecover;
      break;
  }
  if (test.end != ReorderedEnd::kFinish) {
    // The movie lasts as long as the last kept picture in decode order, or
    // as a picture shown after it.
    end = kept < clip.samples.size() ? clip.samples[kept].decodeTime : clip.samples.back().decodeTime + 2000;
    for (std::size_t i = 0; i < kept; ++i)
      end = std::max(end, clip.samples[i].presentation +
                              (i + 1 < clip.samples.size() ? clip.samples[i + 1].decodeTime - clip.samples[i].decodeTime : 2000));
    EXPECT_EQ(writer.value()->finishedDuration(), end);
  }
  EXPECT_EQ(writer.value()->sampleCount(), static_cast<std::int64_t>(kept));

  {
    // The scan reads back what was written.
    std::vector<std::uint8_t> bytes = test::readBytes(path);
    ScanResult scan = scanMovie(MemorySource(bytes));
    ASSERT_TRUE(scan.movie) << scan.error;
    if (!scan.movie->finished) {
      EXPECT_EQ(scan.movie->track.presentationDelay, clip.presentationDelay);
      ASSERT_EQ(scan.movie->samples.size(), kept);
      for (std::size_t i = 0; i < kept; ++i) {
        EXPECT_EQ(scan.movie->samples[i].time, clip.samples[i].decodeTime) << i;
        EXPECT_EQ(scan.movie->samples[i].compositionOffset, clip.samples[i].compositionOffset) << i;
      }
      EXPECT_EQ(scan.movie->duration, static_cast<std::uint64_t>(end));
    }
  }
  if (test.end == ReorderedEnd::kRecover) {
    std::string destination = dir.file("take.mp4");
    RecoveryResult recovered = recoverMovie(path, destination);
    ASSERT_TRUE(recovered.movie) << recovered.error;
    EXPECT_EQ(recovered.movie->frames, kept);
    EXPECT_DOUBLE_EQ(recovered.movie->duration, movieSeconds(end));
    path = destination;
  }
  const bool plain = test.end != ReorderedEnd::kCancel;
  if (plain) {
    EXPECT_EQ(test::topLevelBoxes(path), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    std::vector<std::string> tables = test::sampleTables(path);
    EXPECT_NE(std::find(tables.begin(), tables.end(), "ctts"), tables.end());
  }

  // The pictures shown, in presentation order.
  std::vector<std::int64_t> shown;
  for (std::size_t i = 0; i < kept; ++i)
    if (!hasEnd || clip.samples[i].presentation < end) shown.push_back(clip.samples[i].presentation);
  std::sort(shown.begin(), shown.end());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), 0);

  test::PlayedMovie played = test::playMovie(path);
  ASSERT_EQ(played.error, "");
  // ffprobe: every kept sample with its times, the one past the end
  // decoded but not shown; the movie from 0 to the end.
  ASSERT_EQ(played.packets.size(), kept);
  for (std::size_t i = 0; i < kept; ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const test::ReorderedSample& sample = clip.samples[i];
    EXPECT_EQ(played.packets[i].pts, sample.presentation);
    EXPECT_EQ(played.packets[i].dts, sample.decodeTime - clip.presentationDelay);
    EXPECT_EQ(played.packets[i].keyframe, sample.sample.keyframe);
    EXPECT_EQ(played.packets[i].discarded, hasEnd && sample.presentation >= end);
  }
  EXPECT_EQ(played.startTime, "0.000000");
  EXPECT_EQ(played.durationTs, end);
  EXPECT_EQ(played.listedFrames, plain ? static_cast<std::int64_t>(kept) : -1);  // fragments list none
  EXPECT_EQ(played.readFrames, static_cast<std::int64_t>(shown.size()));
  // ffmpeg, strictly: each shown picture at its time.
  std::vector<std::int64_t> decoded;
  for (const auto& picture : played.decoded) decoded.push_back(picture.pts);
  EXPECT_EQ(decoded, shown);
  // GStreamer: the same pictures at the same times in the edit's segment,
  // which lasts as long as the movie.
  EXPECT_EQ(played.gstreamerPictures, shown);
  EXPECT_EQ(played.gstreamerSegment, hasEnd ? end : -1);
  EXPECT_EQ(played.mediainfoFrames, static_cast<std::int64_t>(shown.size()));
  if (plain) {
    EXPECT_EQ(played.mediainfoDuration, std::to_string(std::llround(static_cast<double>(end) / 60.0)));
  }

  // Seeking to a picture decoded after others shown later (a B-frame) or
  // to one after a keyframe decodes from the keyframe before it and shows
  // that very picture.
  for (std::size_t at : {shown.size() / 2, shown.size() - 1}) {
    SCOPED_TRACE("seek to " + std::to_string(shown[at]));
    std::string error;
    test::PlayedMovie::Picture picture = test::firstPictureAfterSeek(path, shown[at], &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(picture.pts, shown[at]);
    EXPECT_EQ(picture.crc, played.decoded[at].crc);
  }
  writer.value().reset();
}

INSTANTIATE_TEST_SUITE_P(All, MovieWriterReorderedTest, ::testing::ValuesIn(kReorderedCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(MovieWriterReordered, RefusesANegativeOffsetOrDelay) {
  const test::ReorderedClip& clip = test::reorderedClip();
  TempDir dir;
  EXPECT_EQ(MovieWriter::create(dir.file("early.mp4"), *clip.format, -1).status().code, -EINVAL);
  EXPECT_FALSE(pathExists(dir.file("early.mp4")));
  auto writer = MovieWriter::create(dir.file("take.mp4"), *clip.format, clip.presentationDelay);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(writer.value()->append(clip.samples[0].sample, 0, 2000, -1).code, -EINVAL);
  EXPECT_FALSE(writer.value()->isWriting());
  writer.value()->cancel();
}

// --- Exclusive create ---

struct PlantCase {
  const char* name;
  bool symlink;        // plant a link instead of a file
  bool linkResolves;   // the link leads to an existing file
};

const PlantCase kPlantCases[] = {
    {"ExistingFile", false, false},
    {"DanglingSymlink", true, false},
    {"SymlinkToAFile", true, true},
};

void PrintTo(const PlantCase& test, std::ostream* out) { *out << test.name; }

class MovieWriterCreateTest : public ::testing::TestWithParam<PlantCase> {};

TEST_P(MovieWriterCreateTest, RefusesAnythingAlreadyAtThePath) {
  const PlantCase& test = GetParam();
  TempDir dir;
  std::string path = dir.file("take.mp4");
  std::string target = dir.file("elsewhere");
  if (test.symlink) {
    if (test.linkResolves) test::writeFile(target, "someone else's");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  } else {
    test::writeFile(path, "someone else's");
  }

  auto writer = MovieWriter::create(path, *clipOf(ClipKind::kHigh).format);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.status().code, -EEXIST);

  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_EQ(S_ISLNK(info.st_mode), test.symlink);
  if (!test.symlink) {
    EXPECT_EQ(test::readFile(path), "someone else's");
  }
  if (test.symlink && test.linkResolves) {
    EXPECT_EQ(test::readFile(target), "someone else's");
  }
  if (test.symlink && !test.linkResolves) {
    EXPECT_FALSE(pathExists(target));
  }
}

INSTANTIATE_TEST_SUITE_P(All, MovieWriterCreateTest, ::testing::ValuesIn(kPlantCases),
                         [](const auto& test) { return std::string(test.param.name); });

struct FormatCase {
  const char* name;
  void (*spoil)(FormatDescription*);
};

const FormatCase kFormatCases[] = {
    {"NoParameterSets", [](FormatDescription* format) { format->parameterSets.clear(); }},
    {"NoPps", [](FormatDescription* format) { format->parameterSets.resize(1); }},
    {"PpsInPlaceOfSps", [](FormatDescription* format) { format->parameterSets[0] = format->parameterSets[1]; }},
    {"TruncatedSps", [](FormatDescription* format) { format->parameterSets[0].resize(2); }},
    {"NoSize", [](FormatDescription* format) { format->width = 0; }},
    {"ThreeByteLengths", [](FormatDescription* format) { format->nalLengthSize = 3; }},
};

void PrintTo(const FormatCase& test, std::ostream* out) { *out << test.name; }

class MovieWriterFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MovieWriterFormatTest, RefusesAFormatItCannotDescribeAndLeavesNoFile) {
  FormatDescription format = *clipOf(ClipKind::kHigh).format;
  GetParam().spoil(&format);
  TempDir dir;
  std::string path = dir.file("take.mp4");
  auto writer = MovieWriter::create(path, format);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.status().code, -EINVAL);
  EXPECT_FALSE(pathExists(path));
}

INSTANTIATE_TEST_SUITE_P(All, MovieWriterFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Refused samples and the end of writing ---

struct SampleCase {
  const char* name;
  void (*spoil)(EncodedSample*, std::int64_t* duration);
};

const SampleCase kSampleCases[] = {
    {"NoData", [](EncodedSample* sample, std::int64_t*) { sample->data = nullptr; }},
    {"ZeroDuration", [](EncodedSample*, std::int64_t* duration) { *duration = 0; }},
    {"OtherParameterSets",
     [](EncodedSample* sample, std::int64_t*) {
       auto other = std::make_shared<FormatDescription>(*sample->format);
       other->parameterSets[0].back() ^= 1;
       sample->format = other;
     }},
};

void PrintTo(const SampleCase& test, std::ostream* out) { *out << test.name; }

class MovieWriterSampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(MovieWriterSampleTest, RefusesASampleItCannotStoreAndStops) {
  const Clip& clip = clipOf(ClipKind::kHigh);
  TempDir dir;
  auto writer = MovieWriter::create(dir.file("take.mp4"), *clip.format);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.value()->append(clip.samples[0], 0, 1000).ok());
  EncodedSample sample = clip.samples[1];
  std::int64_t duration = 1000;
  GetParam().spoil(&sample, &duration);
  EXPECT_EQ(writer.value()->append(sample, 1000, duration).code, -EINVAL);
  EXPECT_FALSE(writer.value()->isWriting());
  EXPECT_FALSE(writer.value()->isReadyForMoreMediaData());
  EXPECT_EQ(writer.value()->append(clip.samples[1], 2000, 1000).code, status_code::kWriterNotWriting);
  EXPECT_EQ(writer.value()->finish(3000).code, status_code::kWriterNotWriting);
  writer.value()->cancel();
}

INSTANTIATE_TEST_SUITE_P(All, MovieWriterSampleTest, ::testing::ValuesIn(kSampleCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(MovieWriter, CancelLeavesTheWholeFragmentsOnDisk) {
  const Clip& clip = clipOf(ClipKind::kHigh);
  TempDir dir;
  std::string path = dir.file("take.mp4");
  auto writer = MovieWriter::create(path, *clip.format);
  ASSERT_TRUE(writer.ok());
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(writer.value()->append(clip.samples[i], i * 1000, 1000).ok());
  writer.value()->cancel();
  EXPECT_FALSE(writer.value()->isWriting());
  EXPECT_EQ(writer.value()->append(clip.samples[15], 15000, 1000).code, status_code::kWriterNotWriting);
  EXPECT_EQ(writer.value()->finish(16000).code, status_code::kWriterNotWriting);
  ProbeResult probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].readFrameCount, 10) << "the first fragment, up to the second keyframe";
  EXPECT_EQ(ffmpegDecodeErrors(path), "");
}

struct PreserveCase {
  const char* name;
  std::size_t appended;        // good samples before the trouble
  bool refuseOne;              // then a sample the writer refuses
  std::int64_t expectedFrames;  // in the kept file; 0: no file kept
};

const PreserveCase kPreserveCases[] = {
    // Everything appended is kept, the gathered fragment included.
    {"AfterARefusedSample", 15, true, 15},
    {"InsteadOfAFinish", 23, false, 23},
    // Only headers on disk and nothing gathered: nothing worth keeping.
    {"BeforeAnySample", 0, true, 0},
};

void PrintTo(const PreserveCase& test, std::ostream* out) { *out << test.name; }

class MovieWriterPreserveTest : public ::testing::TestWithParam<PreserveCase> {};

TEST_P(MovieWriterPreserveTest, FinishesWhatItHasIntoAPlainMovie) {
  const PreserveCase& test = GetParam();
  const Clip& clip = clipOf(ClipKind::kHigh);
  TempDir dir;
  std::string path = dir.file("take.mp4");
  auto writer = MovieWriter::create(path, *clip.format);
  ASSERT_TRUE(writer.ok());
  for (std::size_t i = 0; i < test.appended; ++i)
    ASSERT_TRUE(writer.value()->append(clip.samples[i], static_cast<std::int64_t>(i) * 1000, 1000).ok());
  if (test.refuseOne) {
    EncodedSample empty = clip.samples[test.appended];
    empty.data = nullptr;
    EXPECT_FALSE(writer.value()->append(empty, 100000, 1000).ok());
  }
  bool kept = writer.value()->preserve();
  EXPECT_EQ(kept, test.expectedFrames > 0);
  if (!kept) return;
  ProbeResult probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].frameCount, test.expectedFrames) << "an index lists every sample";
  EXPECT_EQ(probe.streams[0].readFrameCount, test.expectedFrames);
  EXPECT_EQ(probe.streams[0].durationTs, test.expectedFrames * 1000);
  EXPECT_EQ(ffmpegDecodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(All, MovieWriterPreserveTest, ::testing::ValuesIn(kPreserveCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- A file system that refuses bytes ---

struct LimitOutcome {
  bool skipped = false;
  int skipErrno = 0;
  int failedAppend = -1;  // index of the first append that failed, -1: none
  std::int32_t appendStatus = 0;
  std::int32_t finishStatus = 0;
  bool writingAfter = true;
  std::int32_t laterAppendStatus = 0;
  bool preserved = false;
};

// A fragment every few samples, so that most reach the file while appends
// still come.
constexpr std::int64_t kLimitStep = kMovieFragmentSpan / 4;

// In a child, because RLIMIT_FSIZE covers every file the process writes.
LimitOutcome writeUnderSizeLimit(const std::string& path, const Clip& clip, rlim_t limit) {
  int channel[2];
  EXPECT_EQ(pipe(channel), 0);
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    LimitOutcome outcome;
    rlimit bytes{limit, limit};
    // Ignored, SIGXFSZ turns into EFBIG from write, as in the encoder process.
    if (setrlimit(RLIMIT_FSIZE, &bytes) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
      outcome.skipped = true;
      outcome.skipErrno = errno;
    } else if (auto writer = MovieWriter::create(path, *clip.format); !writer.ok()) {
      outcome.failedAppend = -2;
      outcome.appendStatus = writer.status().code;
    } else {
      for (std::size_t i = 0; i < clip.samples.size(); ++i) {
        std::int64_t pts = static_cast<std::int64_t>(i) * kLimitStep;
        Status appended = writer.value()->append(clip.samples[i], pts, kLimitStep);
        if (!appended.ok()) {
          outcome.failedAppend = static_cast<int>(i);
          outcome.appendStatus = appended.code;
          break;
        }
      }
      outcome.finishStatus = writer.value()->finish(static_cast<std::int64_t>(clip.samples.size()) * kLimitStep).code;
      outcome.writingAfter = writer.value()->isWriting();
      outcome.laterAppendStatus = writer.value()->append(clip.samples[0], 1000000, 1000).code;
      outcome.preserved = writer.value()->preserve();
    }
    ssize_t ignored = write(channel[1], &outcome, sizeof outcome);
    (void)ignored;
    _exit(0);
  }
  close(channel[1]);
  LimitOutcome outcome;
  EXPECT_EQ(read(channel[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
  close(channel[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer crashed under a size limit";
  return outcome;
}

enum class FailingStep { kCreate, kAppend, kFinish };

struct LimitCase {
  const char* name;
  FailingStep step;
  rlim_t limit;  // bytes; 0: from the size of the finished file
};

const LimitCase kLimitCases[] = {
    {"WhileWritingTheHeader", FailingStep::kCreate, 16},
    {"WhileAppending", FailingStep::kAppend, 0},
    {"ByTheIndex", FailingStep::kFinish, 0},
};

void PrintTo(const LimitCase& test, std::ostream* out) { *out << test.name; }

class MovieWriterFullDiskTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MovieWriterFullDiskTest, ReportsTheFailureAndStops) {
  const LimitCase& test = GetParam();
  const Clip& clip = clipOf(ClipKind::kHigh);
  TempDir dir;
  rlim_t limit = test.limit;
  if (limit == 0) {
    // The same samples without a limit give the size of the finished file.
    std::string whole = dir.file("whole.mp4");
    auto writer = MovieWriter::create(whole, *clip.format);
    ASSERT_TRUE(writer.ok());
    for (std::size_t i = 0; i < clip.samples.size(); ++i)
      ASSERT_TRUE(writer.value()->append(clip.samples[i], static_cast<std::int64_t>(i) * kLimitStep, kLimitStep).ok());
    ASSERT_TRUE(writer.value()->finish(static_cast<std::int64_t>(clip.samples.size()) * kLimitStep).ok());
    // Half way through the samples, or just too small for the index.
    std::uintmax_t size = std::filesystem::file_size(whole);
    limit = test.step == FailingStep::kAppend ? size / 2 : size - 8;
  }

  std::string path = dir.file("take.mp4");
  LimitOutcome outcome = writeUnderSizeLimit(path, clip, limit);
  if (outcome.skipped) {
    GTEST_SKIP() << "setrlimit(RLIMIT_FSIZE) or ignoring SIGXFSZ failed: " << std::strerror(outcome.skipErrno);
  }
  switch (test.step) {
    case FailingStep::kCreate:
      EXPECT_EQ(outcome.failedAppend, -2) << "create succeeded past the size limit";
      EXPECT_EQ(outcome.appendStatus, -EFBIG);
      EXPECT_FALSE(pathExists(path)) << "a failed create leaves its file behind";
      return;
    case FailingStep::kAppend:
      ASSERT_NE(outcome.failedAppend, -2) << "create failed with " << outcome.appendStatus;
      EXPECT_GE(outcome.failedAppend, 0) << "every append succeeded past the size limit";
      EXPECT_EQ(outcome.appendStatus, -EFBIG);
      EXPECT_EQ(outcome.finishStatus, status_code::kWriterNotWriting);
      break;
    case FailingStep::kFinish:
      ASSERT_NE(outcome.failedAppend, -2) << "create failed with " << outcome.appendStatus;
      EXPECT_EQ(outcome.failedAppend, -1);
      EXPECT_EQ(outcome.finishStatus, -EFBIG);
      break;
  }
  EXPECT_FALSE(outcome.writingAfter);
  EXPECT_EQ(outcome.laterAppendStatus, status_code::kWriterNotWriting);
  // What reached the disk before the limit stays, and plays: as fragments
  // where not even the index fits.
  EXPECT_TRUE(outcome.preserved);
  ProbeResult probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_GT(probe.streams[0].readFrameCount, 0);
  EXPECT_LE(probe.streams[0].readFrameCount, static_cast<std::int64_t>(clip.samples.size()));
  if (test.step == FailingStep::kFinish) {
    EXPECT_EQ(probe.streams[0].readFrameCount, static_cast<std::int64_t>(clip.samples.size()));
  }
  EXPECT_EQ(ffmpegDecodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(All, MovieWriterFullDiskTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- The take's claim on its file ---

// Whether another open file description could take the lock now, as
// zorvane-recover tries it.
bool lockedByAnother(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

struct LockCase {
  const char* name;
  Status (*end)(MovieWriter& writer);  // how the take leaves its file
  bool lockedAfter;                    // while the writer still lives
};

const LockCase kLockCases[] = {
    // Held through the move that follows a finish.
    {"Finish", [](MovieWriter& writer) { return writer.finish(20 * 1000); }, true},
    // What a failure leaves is the parent's to recover at once.
    {"Preserve", [](MovieWriter& writer) { return writer.preserve() ? Status{} : Status{-EIO}; }, false},
    {"Cancel",
     [](MovieWriter& writer) {
       writer.cancel();
       return Status{};
     },
     false},
};

void PrintTo(const LockCase& test, std::ostream* out) { *out << test.name; }

class MovieWriterLockTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(MovieWriterLockTest, HoldsTheFileForTheTakesLife) {
  const Clip& clip = clipOf(test::ClipKind::kHigh);
  test::TempDir dir;
  const std::string path = dir.file("take.partial");
  auto writer = MovieWriter::create(path, *clip.format);
  ASSERT_TRUE(writer.ok());
  EXPECT_TRUE(lockedByAnother(path));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.value()->append(clip.samples[i], i * 1000, 1000).ok());
  EXPECT_TRUE(lockedByAnother(path));
  ASSERT_TRUE(GetParam().end(*writer.value()).ok());
  EXPECT_EQ(lockedByAnother(path), GetParam().lockedAfter);
  writer.value().reset();
  EXPECT_FALSE(lockedByAnother(path));
}

INSTANTIATE_TEST_SUITE_P(All, MovieWriterLockTest, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
