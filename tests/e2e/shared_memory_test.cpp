// Frames through the parent's shared frame pool: the same picture, takes and
// ends as through the pipe; slots that come back only once the encoder is
// done with them; a parent that spoils a slot it gave away spoils only that
// picture; and a pool the encoder could not read safely is refused.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/ffprobe.h"
#include "support/stream_fixtures.h"
#include "support/temp_dir.h"
#include "zorvane-client/frame_pool.h"
#include "zorvane-client/records.h"
#include "zorvane-client/test_pattern.h"

namespace zorvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using client::FramePool;
using client::Rgb;

constexpr char kTakeId[] = "3b9f1c2d-4e5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr int kWidth = 640;
constexpr int kHeight = 360;

std::unique_ptr<FramePool> makePool(std::size_t slots = FramePool::kDefaultSlots) {
  std::string error;
  auto pool = FramePool::create(slots, error);
  EXPECT_TRUE(pool) << error;
  return pool;
}

EncoderOptions pooledOptions(const FramePool& pool) {
  EncoderOptions options = EncoderProcess::withToken(pool.encoderArguments());
  options.inheritedFds = {pool.poolFd(), pool.releaseFd()};
  return options;
}

// One frame through the pool: copied into a free slot, then announced.
bool writePooled(EncoderProcess& encoder, FramePool& pool, std::uint64_t id, std::span<const std::uint8_t> rgba,
                 int width = kWidth, int height = kHeight) {
  auto record = pool.stage(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), id, rgba, 10s);
  if (!record) {
    ADD_FAILURE() << "no slot came free for frame " << id;
    return false;
  }
  return encoder.writeAll(*record);
}

// Every slot back: the encoder released all it was given.
bool waitAllReleased(const FramePool& pool, Milliseconds timeout = kLongWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool all = true;
    for (std::uint32_t slot = 0; slot < pool.slots(); ++slot) all = all && pool.released(slot) == pool.announced(slot);
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void expectColour(const DecodedFrame& frame, Rgb expected, const std::string& where) {
  constexpr double kTolerance = 40;
  auto mean = frame.meanRgb(frame.width / 4, frame.height / 4, frame.width / 2, frame.height / 2);
  EXPECT_NEAR(mean[0], expected.r, kTolerance) << where << " red";
  EXPECT_NEAR(mean[1], expected.g, kTolerance) << where << " green";
  EXPECT_NEAR(mean[2], expected.b, kTolerance) << where << " blue";
}

const Rgb kColours[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 60}, {60, 200, 220}};

// Each frame, written into the slots in turn, comes out of the stream as the
// picture it was: the encoder read every slot in place, and a slot's counter
// gave it back before it was written again.
TEST(SharedMemory, TheStreamShowsEveryFrameAsItWasWrittenIntoItsSlot) {
  auto pool = makePool(2);
  ASSERT_TRUE(pool);
  EncoderProcess encoder(pooledOptions(*pool));
  pool->closeDescriptors();
  const std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  auto stream = connectClient(port);
  ASSERT_TRUE(authenticate(encoder, stream, 1));

  std::vector<StreamUnit> units;
  constexpr std::uint64_t kFrames = 10;  // each of the two slots five times
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    const Rgb colour = kColours[id % std::size(kColours)];
    ASSERT_TRUE(writePooled(encoder, *pool, id, client::solidFrame(kWidth, kHeight, colour)));
    auto unit = readUnit(stream);
    ASSERT_TRUE(unit) << "no packet for frame " << id << ": " << stream.error();
    EXPECT_EQ(unit->frame.frameID, id);
    ASSERT_TRUE(stream.ack(unit->frame.frameID)) << stream.error();
    units.push_back(std::move(*unit));
  }
  ASSERT_TRUE(waitAllReleased(*pool));
  EXPECT_EQ(pool->announced(0) + pool->announced(1), kFrames);

  const DecodeOutput decoded = decodeUnits(units);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), kFrames);
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    expectColour(decoded.frames[id - 1], kColours[id % std::size(kColours)], "frame " + std::to_string(id));
  }
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(), 0);
}

// The pipe and the pool in one input: both kinds of record keep one order.
TEST(SharedMemory, PipeFramesAndPooledFramesMixInOneStream) {
  auto pool = makePool(2);
  ASSERT_TRUE(pool);
  EncoderProcess encoder(pooledOptions(*pool));
  const std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  auto stream = connectClient(port);
  ASSERT_TRUE(authenticate(encoder, stream, 1));
  std::vector<StreamUnit> units;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    const auto rgba = client::solidFrame(kWidth, kHeight, kColours[id]);
    ASSERT_TRUE(id % 2 ? writePooled(encoder, *pool, id, rgba) : writeFrame(encoder, kWidth, kHeight, id, rgba));
    auto unit = readUnit(stream);
    ASSERT_TRUE(unit) << stream.error();
    ASSERT_TRUE(stream.ack(unit->frame.frameID));
    units.push_back(std::move(*unit));
  }
  const DecodeOutput decoded = decodeUnits(units);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), 4u);
  for (std::uint64_t id = 1; id <= 4; ++id) expectColour(decoded.frames[id - 1], kColours[id], std::to_string(id));
}

// A parent that writes a slot it has announced and not got back spoils that
// picture at most: the encoder goes on, and the next frame is as written.
TEST(SharedMemory, ASlotRewrittenOutOfTurnSpoilsOnlyItsOwnPicture) {
  auto pool = makePool(2);
  ASSERT_TRUE(pool);
  EncoderProcess encoder(pooledOptions(*pool));
  const std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  auto stream = connectClient(port);
  ASSERT_TRUE(authenticate(encoder, stream, 1));

  std::vector<StreamUnit> units;
  // Frame 1 is announced, then torn under the encoder: half its rows
  // rewritten at once, and the whole slot filled with noise while it may be
  // converting.
  ASSERT_TRUE(writePooled(encoder, *pool, 1, client::solidFrame(kWidth, kHeight, kColours[0])));
  auto slot = pool->slot(0);
  std::memset(slot.data(), 0x7F, slot.size() / 2);
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t at = 0; at < slot.size(); at += 4096) slot[at] = static_cast<std::uint8_t>(at * 31 + pass);
  }
  auto first = readUnit(stream);
  ASSERT_TRUE(first) << stream.error();
  ASSERT_TRUE(stream.ack(first->frame.frameID));
  units.push_back(std::move(*first));

  ASSERT_TRUE(writePooled(encoder, *pool, 2, client::solidFrame(kWidth, kHeight, kColours[1])));
  auto second = readUnit(stream);
  ASSERT_TRUE(second) << stream.error();
  EXPECT_EQ(second->frame.frameID, 2u);
  units.push_back(std::move(*second));
  const DecodeOutput decoded = decodeUnits(units);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.frames.size(), 2u);
  expectColour(decoded.frames[1], kColours[1], "the frame after the torn one");
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(), 0);
}

struct Take {
  TempDir dir;
  std::string path = dir.file("take.mp4");
};

std::optional<json> takeStatus(EncoderProcess& encoder, const std::string& state) {
  auto event = encoder.waitForEvent(
      [&](const EncoderEvent& e) {
        return e.type() == "recording" && e.json.value("id", "") == kTakeId && e.json.value("state", "") == state;
      },
      30s);
  if (!event) return std::nullopt;
  return event->json;
}

// A take fed from the pool saves a movie that plays; and a parent that dies
// in the middle of an announcement leaves the encoder to end cleanly with
// the take saved, as when it dies in the middle of a frame in the pipe.
struct TakeCase {
  const char* name;
  bool dieMidRecord;  // else record_stop, then the end of the input
};

class PooledTakeTest : public testing::TestWithParam<TakeCase> {};

TEST_P(PooledTakeTest, SavesAMovieThatPlays) {
  auto pool = makePool();
  ASSERT_TRUE(pool);
  Take take;
  EncoderProcess encoder(pooledOptions(*pool));
  ASSERT_NE(encoder.readyPort(), 0);
  const json start = {{"type", "record_start"}, {"id", kTakeId}, {"path", take.path},
                      {"resolution", "640x360"}, {"target_fps", 30}};
  ASSERT_TRUE(encoder.writeAll(client::commandRecord(start.dump())));

  client::TestPattern pattern(kWidth, kHeight);
  constexpr std::uint64_t kFrames = 45;
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    ASSERT_TRUE(writePooled(encoder, *pool, id, pattern.frame(id)));
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(takeStatus(encoder, "recording"));
  if (GetParam().dieMidRecord) {
    // The header and half the slot's name, then nothing more.
    auto record = client::recordHeader(FramePool::kAnnouncementBytes, kWidth, kHeight, kFrames + 1);
    record.insert(record.end(), {'Z', 'S', 'L', 'T', 0});
    ASSERT_TRUE(encoder.writeAll(record));
  } else {
    ASSERT_TRUE(encoder.writeAll(client::commandRecord(json{{"type", "record_stop"}, {"id", kTakeId}}.dump())));
  }
  encoder.closeInput();
  auto saved = takeStatus(encoder, "saved");
  ASSERT_TRUE(saved) << encoder.rawOutput();
  const auto exit = encoder.waitExit(30s);
  EXPECT_EQ(exit, GetParam().dieMidRecord ? 1 : 0);
  if (GetParam().dieMidRecord) {
    bool truncated = false;
    for (const auto& event : encoder.skipped()) {
      truncated = truncated || (event.type() == "error" && event.json.value("message", "") == "truncated raw frame");
    }
    EXPECT_TRUE(truncated) << encoder.rawOutput();
  }
  // Every frame the encoder took is given back, the cut-off one never was.
  EXPECT_TRUE(waitAllReleased(*pool, 1s));

  EXPECT_EQ(ffmpegDecodeErrors(take.path), "");
  auto probe = probeMovie(take.path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].readFrameCount, (*saved)["frames"].get<std::int64_t>());
  EXPECT_GT(probe.streams[0].readFrameCount, 10);
  EXPECT_EQ(probe.streams[0].width, kWidth);
}

const TakeCase kTakeCases[] = {{"stopped", false}, {"parent_dies_mid_announcement", true}};

INSTANTIATE_TEST_SUITE_P(All, PooledTakeTest, testing::ValuesIn(kTakeCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// --- what the encoder refuses -------------------------------------------------

int memfdOf(std::size_t bytes, unsigned seals) {
  const int fd = ::memfd_create("refused-pool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  if (seals) {
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

struct RefusedPoolCase {
  const char* name;
  std::size_t poolBytes;
  unsigned poolSeals;
  std::size_t releaseBytes;
  unsigned releaseSeals;
  bool inherit = true;  // false: the numbers name nothing open in the child
};

const RefusedPoolCase kRefusedPools[] = {
    {"pool_not_sealed", FramePool::kSlotBytes, 0, 8, F_SEAL_SHRINK},
    {"counters_not_sealed", FramePool::kSlotBytes, F_SEAL_SHRINK, 8, 0},
    {"pool_smaller_than_a_slot", FramePool::kSlotBytes - 4096, F_SEAL_SHRINK, 8, F_SEAL_SHRINK},
    {"a_counter_short", 2 * FramePool::kSlotBytes, F_SEAL_SHRINK, 8, F_SEAL_SHRINK},
    {"counters_not_writable", FramePool::kSlotBytes, F_SEAL_SHRINK, 8, F_SEAL_SHRINK | F_SEAL_WRITE},
    {"descriptors_not_inherited", FramePool::kSlotBytes, F_SEAL_SHRINK, 8, F_SEAL_SHRINK, false},
};

class RefusedPoolTest : public testing::TestWithParam<RefusedPoolCase> {};

TEST_P(RefusedPoolTest, IsAnInvalidConfiguration) {
  const auto& c = GetParam();
  const int pool = memfdOf(c.poolBytes, c.poolSeals);
  const int release = memfdOf(c.releaseBytes, c.releaseSeals);
  EncoderOptions options = EncoderProcess::withToken(
      {"--frame-pool-fd", std::to_string(pool), "--release-fd", std::to_string(release)});
  if (c.inherit) options.inheritedFds = {pool, release};
  EncoderProcess encoder(options);
  EXPECT_EQ(encoder.waitExit(), 1);
  EXPECT_EQ(encoder.rawOutput(), "{\"type\":\"error\",\"message\":\"invalid helper configuration\"}\n");
  ::close(pool);
  ::close(release);
}

INSTANTIATE_TEST_SUITE_P(All, RefusedPoolTest, testing::ValuesIn(kRefusedPools),
                         [](const auto& instance) { return std::string(instance.param.name); });

// One memfd as both pool and counters would have the encoder write its
// counters into the first slot's pixels, however the parent names it twice.
TEST(SharedMemory, OneMemfdAsPoolAndCountersIsAnInvalidConfiguration) {
  struct Case {
    const char* name;
    int (*second)(int pool);  // the counters' descriptor
  };
  const Case cases[] = {
      {"same_number", [](int pool) { return pool; }},
      {"duplicated", [](int pool) { return ::fcntl(pool, F_DUPFD_CLOEXEC, 3); }},
      // Another open file description of the same file.
      {"reopened", [](int pool) { return ::open(("/proc/self/fd/" + std::to_string(pool)).c_str(), O_RDWR | O_CLOEXEC); }},
  };
  for (const auto& c : cases) {
    const int pool = memfdOf(2 * FramePool::kSlotBytes, F_SEAL_SHRINK);
    const int release = c.second(pool);
    ASSERT_GE(release, 0) << c.name;
    EncoderOptions options = EncoderProcess::withToken(
        {"--frame-pool-fd", std::to_string(pool), "--release-fd", std::to_string(release)});
    options.inheritedFds = {pool, release};
    EncoderProcess encoder(options);
    const auto status = encoder.waitExit();
    EXPECT_EQ(status, 1) << c.name;
    if (status == 1) {
      EXPECT_EQ(encoder.rawOutput(), "{\"type\":\"error\",\"message\":\"invalid helper configuration\"}\n") << c.name;
    }
    ::close(pool);
    if (release != pool) ::close(release);
  }
}

// An announcement that names no slot of the pool, or comes with no pool at
// all, is a bad frame header like any other.
TEST(SharedMemory, AnnouncementsOfNoSlotAreInvalidFrameHeaders) {
  struct Case {
    const char* name;
    bool withPool;
    std::vector<std::uint8_t> payload;
  };
  const Case cases[] = {
      {"without_a_pool", false, {'Z', 'S', 'L', 'T', 0, 0, 0, 0, 0, 0}},
      {"slot_past_the_pool", true, {'Z', 'S', 'L', 'T', 0, 0, 0, 2, 0, 0}},
      {"wrong_magic", true, {'Z', 'S', 'L', 't', 0, 0, 0, 0, 0, 0}},
      {"reserved_bytes_set", true, {'Z', 'S', 'L', 'T', 0, 0, 0, 0, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = makePool(2);
    ASSERT_TRUE(pool);
    EncoderProcess encoder(c.withPool ? pooledOptions(*pool) : EncoderProcess::withToken());
    ASSERT_NE(encoder.readyPort(), 0);
    auto record = client::recordHeader(10, kWidth, kHeight, 1);
    record.insert(record.end(), c.payload.begin(), c.payload.end());
    ASSERT_TRUE(encoder.writeAll(record));
    auto error = encoder.waitForEvent("error", 10s);
    ASSERT_TRUE(error) << encoder.rawOutput();
    EXPECT_EQ(error->json.value("message", ""), "invalid raw frame header");
    encoder.closeInput();
    EXPECT_EQ(encoder.waitExit(), 1);
  }
}

}  // namespace
}  // namespace zorvane::test
