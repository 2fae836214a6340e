#include "intake/frame_pool.h"

#include <bit>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvane {
namespace {

struct Described {
  std::int64_t bytes = 0;
  bool sealed = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// Size, seal and identity of one descriptor; absent when it is no open file.
std::optional<Described> describe(int fd) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Anything but a memfd has no seals and fails here.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return Described{status.st_size, seals >= 0 && (seals & F_SEAL_SHRINK) != 0, status.st_dev, status.st_ino};
}

std::uint64_t toBigEndian(std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(value);
  return value;
}

void closeBoth(int poolFd, int releaseFd) {
  if (poolFd >= 0) ::close(poolFd);
  if (releaseFd >= 0 && releaseFd != poolFd) ::close(releaseFd);
}

}  // namespace

PoolCheck checkPoolDescriptors(const PoolDescriptors& descriptors) {
  if (!descriptors.poolSealed || !descriptors.releaseSealed) return {PoolRefusal::kNotSealed, 0};
  if (descriptors.poolBytes < static_cast<std::int64_t>(kPoolSlotBytes)) return {PoolRefusal::kBadPoolSize, 0};
  const auto slots = static_cast<std::uint64_t>(descriptors.poolBytes) / kPoolSlotBytes;
  if (slots > kMaximumPoolSlots) return {PoolRefusal::kBadPoolSize, 0};
  if (descriptors.releaseBytes < static_cast<std::int64_t>(slots * kReleaseCounterBytes)) {
    return {PoolRefusal::kBadReleaseSize, 0};
  }
  return {PoolRefusal::kNone, static_cast<std::size_t>(slots)};
}

std::shared_ptr<FramePool> FramePool::open(int poolFd, int releaseFd, PoolRefusal& refusal) {
  const auto pool = describe(poolFd);
  const auto release = describe(releaseFd);
  if (!pool || !release) {
    refusal = PoolRefusal::kNotSealed;
    closeBoth(poolFd, releaseFd);
    return nullptr;
  }
  // The file, not the number: a duplicate or a reopening of the pool would
  // have the counters written over the first slot's pixels.
  if (pool->device == release->device && pool->inode == release->inode) {
    refusal = PoolRefusal::kSameFile;
    closeBoth(poolFd, releaseFd);
    return nullptr;
  }
  const PoolCheck check = checkPoolDescriptors({pool->bytes, pool->sealed, release->bytes, release->sealed});
  refusal = check.refusal;
  if (check.refusal != PoolRefusal::kNone) {
    closeBoth(poolFd, releaseFd);
    return nullptr;
  }
  // Only whole slots are mapped; what lies past them is never read.
  const std::size_t poolBytes = check.slots * kPoolSlotBytes;
  const std::size_t countersBytes = check.slots * kReleaseCounterBytes;
  void* pixels = ::mmap(nullptr, poolBytes, PROT_READ, MAP_SHARED, poolFd, 0);
  // A write seal on the counters makes this fail, as it should: the parent
  // would never hear of a release.
  void* counters = ::mmap(nullptr, countersBytes, PROT_READ | PROT_WRITE, MAP_SHARED, releaseFd, 0);
  closeBoth(poolFd, releaseFd);
  if (pixels == MAP_FAILED || counters == MAP_FAILED) {
    if (pixels != MAP_FAILED) ::munmap(pixels, poolBytes);
    if (counters != MAP_FAILED) ::munmap(counters, countersBytes);
    refusal = PoolRefusal::kMapFailed;
    return nullptr;
  }
  auto* shared = static_cast<std::uint64_t*>(counters);
  // The encoder's count starts at zero whatever the parent left there.
  for (std::size_t slot = 0; slot < check.slots; ++slot) {
    std::atomic_ref<std::uint64_t>(shared[slot]).store(0, std::memory_order_release);
  }
  return std::shared_ptr<FramePool>(
      new FramePool(static_cast<const std::uint8_t*>(pixels), check.slots, shared, countersBytes));
}

FramePool::FramePool(const std::uint8_t* pixels, std::size_t slots, std::uint64_t* counters,
                     std::size_t countersBytes)
    : pixels_(pixels), slots_(slots), counters_(counters), countersBytes_(countersBytes), released_(slots, 0) {}

FramePool::~FramePool() {
  ::munmap(const_cast<std::uint8_t*>(pixels_), slots_ * kPoolSlotBytes);
  ::munmap(counters_, countersBytes_);
}

std::optional<RawFrame> FramePool::frameInSlot(std::uint32_t slot, int width, int height, std::uint64_t id,
                                               double capturedAt) {
  if (slot >= slots_) return std::nullopt;
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (width <= 0 || height <= 0 || bytes > kPoolSlotBytes) return std::nullopt;
  // The holder keeps the mapping alive as long as any frame of it is.
  std::shared_ptr<const void> holder(static_cast<const void*>(pixels_ + slot * kPoolSlotBytes),
                                     [self = shared_from_this(), slot](const void*) { self->release(slot); });
  return RawFrame{width, height, id, pixels_ + slot * kPoolSlotBytes, std::move(holder), capturedAt};
}

std::uint64_t FramePool::released(std::uint32_t slot) const {
  std::lock_guard lock(mutex_);
  return slot < slots_ ? released_[slot] : 0;
}

void FramePool::release(std::uint32_t slot) {
  std::lock_guard lock(mutex_);
  const std::uint64_t count = ++released_[slot];
  // Release order: every read of the slot's pixels happens before the
  // parent can see the slot free.
  std::atomic_ref<std::uint64_t>(counters_[slot]).store(toBigEndian(count), std::memory_order_release);
}

}  // namespace zorvane
