#include "intake/frame_pool.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// A memfd as a parent makes one; -1 on failure.
int makeMemfd(std::size_t bytes, unsigned seals) {
  const int fd = ::memfd_create("frame-pool-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 || (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct CheckCase {
  const char* name;
  PoolDescriptors descriptors;
  PoolRefusal refusal;
  std::size_t slots;
};

constexpr std::int64_t kSlot = kPoolSlotBytes;

const CheckCase kCheckCases[] = {
    {"one_slot", {kSlot, true, 8, true}, PoolRefusal::kNone, 1},
    {"part_slot_past_whole_ones_is_unused", {3 * kSlot + 4096, true, 24, true}, PoolRefusal::kNone, 3},
    {"most_slots", {64 * kSlot, true, 64 * 8, true}, PoolRefusal::kNone, 64},
    {"counters_to_spare", {2 * kSlot, true, 4096, true}, PoolRefusal::kNone, 2},
    {"pool_unsealed", {kSlot, false, 8, true}, PoolRefusal::kNotSealed, 0},
    {"counters_unsealed", {kSlot, true, 8, false}, PoolRefusal::kNotSealed, 0},
    {"empty_pool", {0, true, 8, true}, PoolRefusal::kBadPoolSize, 0},
    {"less_than_a_slot", {kSlot - 1, true, 8, true}, PoolRefusal::kBadPoolSize, 0},
    {"too_many_slots", {65 * kSlot, true, 65 * 8, true}, PoolRefusal::kBadPoolSize, 0},
    {"huge_pool", {INT64_MAX, true, INT64_MAX, true}, PoolRefusal::kBadPoolSize, 0},
    {"a_counter_short", {4 * kSlot, true, 31, true}, PoolRefusal::kBadReleaseSize, 0},
    {"no_counters", {kSlot, true, 0, true}, PoolRefusal::kBadReleaseSize, 0},
};

class PoolCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PoolCheckTest, TakesOnlyASealedPoolOfWholeSlotsWithACounterEach) {
  const PoolCheck check = checkPoolDescriptors(GetParam().descriptors);
  EXPECT_EQ(check.refusal, GetParam().refusal);
  EXPECT_EQ(check.slots, GetParam().slots);
}

INSTANTIATE_TEST_SUITE_P(All, PoolCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The descriptors as they are: what fstat and the seals say, and whether they
// can be mapped as the encoder maps them.
TEST(FramePool, RefusesDescriptorsThatAreNotSealedMemfds) {
  struct Case {
    const char* name;
    unsigned poolSeals;
    unsigned releaseSeals;
    PoolRefusal refusal;
  };
  const Case cases[] = {
      {"sealed", F_SEAL_SHRINK, F_SEAL_SHRINK | F_SEAL_SEAL, PoolRefusal::kNone},
      {"pool_without_seal", F_SEAL_GROW, F_SEAL_SHRINK, PoolRefusal::kNotSealed},
      {"counters_without_seal", F_SEAL_SHRINK, 0, PoolRefusal::kNotSealed},
      // Counters nobody may write would never tell the parent of a release.
      {"counters_write_sealed", F_SEAL_SHRINK, F_SEAL_SHRINK | F_SEAL_WRITE, PoolRefusal::kMapFailed},
  };
  for (const auto& c : cases) {
    const int pool = makeMemfd(2 * kPoolSlotBytes, c.poolSeals);
    const int release = makeMemfd(16, c.releaseSeals);
    ASSERT_GE(pool, 0);
    ASSERT_GE(release, 0);
    PoolRefusal refusal = PoolRefusal::kNone;
    const auto opened = FramePool::open(pool, release, refusal);
    EXPECT_EQ(refusal, c.refusal) << c.name;
    EXPECT_EQ(opened != nullptr, c.refusal == PoolRefusal::kNone) << c.name;
    // Both descriptors are closed either way: the mappings are all it keeps.
    EXPECT_EQ(::fcntl(pool, F_GETFD), -1) << c.name;
    EXPECT_EQ(::fcntl(release, F_GETFD), -1) << c.name;
  }

  // A pipe is no pool either.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  PoolRefusal refusal = PoolRefusal::kNone;
  EXPECT_EQ(FramePool::open(ends[0], ends[1], refusal), nullptr);
  EXPECT_EQ(refusal, PoolRefusal::kNotSealed);
}

// One memfd as pool and counters, under one number or two: the counters
// would land in the first slot's pixels.
TEST(FramePool, RefusesOneFileAsBothPoolAndCounters) {
  struct Case {
    const char* name;
    int (*second)(int pool);
  };
  const Case cases[] = {
      {"one_number", [](int pool) { return pool; }},
      {"duplicate", [](int pool) { return ::fcntl(pool, F_DUPFD_CLOEXEC, 0); }},
      {"reopened", [](int pool) { return ::open(("/proc/self/fd/" + std::to_string(pool)).c_str(), O_RDWR | O_CLOEXEC); }},
  };
  for (const auto& c : cases) {
    const int pool = makeMemfd(2 * kPoolSlotBytes, F_SEAL_SHRINK);
    ASSERT_GE(pool, 0);
    const int release = c.second(pool);
    ASSERT_GE(release, 0) << c.name;
    PoolRefusal refusal = PoolRefusal::kNone;
    EXPECT_EQ(FramePool::open(pool, release, refusal), nullptr) << c.name;
    EXPECT_EQ(refusal, PoolRefusal::kSameFile) << c.name;
    EXPECT_EQ(::fcntl(pool, F_GETFD), -1) << c.name;
    EXPECT_EQ(::fcntl(release, F_GETFD), -1) << c.name;
  }
}

// The parent's side of one pool: it writes the slots and reads the counters.
class SharedPool : public ::testing::Test {
 protected:
  void SetUp() override {
    const int pool = makeMemfd(kSlots * kPoolSlotBytes, F_SEAL_SHRINK | F_SEAL_SEAL);
    const int release = makeMemfd(kSlots * 8, F_SEAL_SHRINK);
    ASSERT_GE(pool, 0);
    ASSERT_GE(release, 0);
    pixels_ = static_cast<std::uint8_t*>(
        ::mmap(nullptr, kSlots * kPoolSlotBytes, PROT_READ | PROT_WRITE, MAP_SHARED, pool, 0));
    counters_ = static_cast<const std::uint8_t*>(::mmap(nullptr, kSlots * 8, PROT_READ, MAP_SHARED, release, 0));
    ASSERT_NE(pixels_, MAP_FAILED);
    ASSERT_NE(counters_, MAP_FAILED);
    PoolRefusal refusal = PoolRefusal::kNone;
    pool_ = FramePool::open(pool, release, refusal);
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    pool_.reset();
    ::munmap(pixels_, kSlots * kPoolSlotBytes);
    ::munmap(const_cast<std::uint8_t*>(counters_), kSlots * 8);
  }

  // Slot k's counter as the parent reads it: big-endian.
  std::uint64_t counter(std::size_t slot) const {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | counters_[slot * 8 + i];
    return value;
  }

  static constexpr std::size_t kSlots = 3;
  std::uint8_t* pixels_ = nullptr;
  const std::uint8_t* counters_ = nullptr;
  std::shared_ptr<FramePool> pool_;
};

TEST_F(SharedPool, AFrameReadsItsSlotInPlaceAndReleasesItOnce) {
  ASSERT_EQ(pool_->slots(), kSlots);
  std::memset(pixels_ + 2 * kPoolSlotBytes, 0xAB, 16);
  auto frame = pool_->frameInSlot(2, 2, 2, 7, 1.5);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixels[0], 0xAB);
  // A view into the slot, not a copy: what the parent writes, the frame sees.
  pixels_[2 * kPoolSlotBytes] = 0xCD;
  EXPECT_EQ(frame->pixels[0], 0xCD);
  EXPECT_EQ(frame->width, 2);
  EXPECT_EQ(frame->id, 7u);

  // Copies of the frame share the one hold on the slot.
  RawFrame copy = *frame;
  frame->releasePixels();
  EXPECT_EQ(counter(2), 0u);
  copy.releasePixels();
  EXPECT_EQ(counter(2), 1u);
  EXPECT_EQ(pool_->released(2), 1u);
  EXPECT_EQ(counter(0), 0u);
  EXPECT_EQ(counter(1), 0u);
}

TEST_F(SharedPool, CountsEveryReleaseOfASlotAndOutlivesItsOwnerWhileAFrameLives) {
  for (int round = 1; round <= 300; ++round) {
    auto frame = pool_->frameInSlot(round % kSlots, 1920, 1080, round, 0);
    ASSERT_TRUE(frame);
  }
  EXPECT_EQ(counter(0), 100u);
  EXPECT_EQ(counter(1), 100u);
  EXPECT_EQ(counter(2), 100u);

  // A count past 255 is carried into the next byte, big-endian.
  for (int round = 0; round < 200; ++round) {
    auto frame = pool_->frameInSlot(0, 2, 2, 1, 0);
    ASSERT_TRUE(frame);
  }
  EXPECT_EQ(counter(0), 300u);

  // The reader may go before the encoders are done with its last frame.
  auto late = pool_->frameInSlot(1, 2, 2, 1, 0);
  std::weak_ptr<FramePool> watch = pool_;
  pool_.reset();
  EXPECT_FALSE(watch.expired());
  late.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(counter(1), 101u);
}

TEST_F(SharedPool, RefusesSlotsAndSizesItDoesNotHave) {
  EXPECT_FALSE(pool_->frameInSlot(kSlots, 2, 2, 1, 0));
  EXPECT_FALSE(pool_->frameInSlot(0xFFFFFFFF, 2, 2, 1, 0));
  EXPECT_FALSE(pool_->frameInSlot(0, 1922, 1080, 1, 0));
  EXPECT_FALSE(pool_->frameInSlot(0, 0, 2, 1, 0));
  EXPECT_TRUE(pool_->frameInSlot(kSlots - 1, 1920, 1080, 1, 0));
  // A refused slot is never counted as released.
  EXPECT_EQ(counter(0), 0u);
}

}  // namespace
}  // namespace zorvane
