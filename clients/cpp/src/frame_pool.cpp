/*
 * Passes frames to an encoder through shared memory: one memfd holds the pixel slots, a second
 * holds a release counter for each slot. A frame takes a slot with acquire, is copied in, and is
 * then announced by a small record that names the slot; stage does the three in that order. This
 * side counts announcements and the encoder counts releases. When no pool can be made,
 * chooseFramePool reports why and leaves the choice without one.
 */
#include "zorvane-client/frame_pool.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zorvane-client/records.h"

namespace zorvane::client {
namespace {

int sealedMemfd(const char* name, std::size_t bytes, unsigned seals, std::string& error) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would be refused. MFD_CLOEXEC closes the
  // descriptor on exec unless that flag is cleared or the descriptor duplicated.
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return -1;
  }
  // The size comes first: once sealed against growing, the empty file could not be given its
  // length.
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 || ::fcntl(fd, F_ADD_SEALS, seals) != 0) {
    // The text is taken before close, which may change errno.
    error = std::string("frame pool: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<FramePool> FramePool::create(std::size_t slots, std::string& error) {
  if (slots == 0 || slots > kMaximumSlots) {
    error = "frame pool: 1 to 64 slots";
    return nullptr;
  }
  std::unique_ptr<FramePool> pool(new FramePool());
  // Set before anything is mapped, because the destructor computes the lengths to unmap from it. A
  // failed return below destroys the partly built pool.
  pool->slots_ = slots;
  pool->announced_.assign(slots, 0);
  // Neither may shrink under the encoder's mappings, and the pool may not
  // grow either: the encoder maps what it sees at start.
  pool->poolFd_ = sealedMemfd("zorvane-frame-pool", slots * kSlotBytes, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, error);
  if (pool->poolFd_ < 0) return nullptr;
  // Eight bytes a slot, one 64-bit counter each: 64 slots take 512 bytes.
  pool->releaseFd_ = sealedMemfd("zorvane-frame-release", slots * 8, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, error);
  if (pool->releaseFd_ < 0) return nullptr;
  // Every page of every slot made now: a fresh memfd's page is allocated
  // and zeroed on its first write, which made the first frame into each
  // slot cost about ten copies' worth of the writer's CPU (2025 faults).
  void* pixels =
      ::mmap(nullptr, slots * kSlotBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, pool->poolFd_, 0);
  // mmap reports failure as MAP_FAILED, not null, so `pixels_` is assigned only after this test;
  // the destructor would otherwise unmap a bad address.
  if (pixels == MAP_FAILED) {
    error = std::string("frame pool: mmap: ") + std::strerror(errno);
    return nullptr;
  }
  pool->pixels_ = static_cast<std::uint8_t*>(pixels);
  // Read-only here: only the encoder writes the counters.
  void* counters = ::mmap(nullptr, slots * 8, PROT_READ, MAP_SHARED, pool->releaseFd_, 0);
  if (counters == MAP_FAILED) {
    error = std::string("frame pool: mmap: ") + std::strerror(errno);
    return nullptr;
  }
  pool->counters_ = static_cast<const std::uint64_t*>(counters);
  return pool;
}

FramePool::~FramePool() {
  if (pixels_) ::munmap(pixels_, slots_ * kSlotBytes);
  if (counters_) ::munmap(const_cast<std::uint64_t*>(counters_), slots_ * 8);
  closeDescriptors();
}

// The numbers are those of this process, so the encoder must inherit the descriptors under the
// same ones. After closeDescriptors both would read -1.
std::vector<std::string> FramePool::encoderArguments() const {
  return {"--frame-pool-fd", std::to_string(poolFd_), "--release-fd", std::to_string(releaseFd_)};
}

// The mappings outlive their descriptors, so slots and counters stay usable afterwards. Setting -1
// makes a second call, such as the destructor's, do nothing.
void FramePool::closeDescriptors() {
  if (poolFd_ >= 0) ::close(poolFd_);
  if (releaseFd_ >= 0) ::close(releaseFd_);
  poolFd_ = releaseFd_ = -1;
}

std::uint64_t FramePool::released(std::uint32_t index) const {
  // Acquire: the encoder's last read of the slot happened before this.
  const std::uint64_t stored =
      std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(counters_[index])).load(std::memory_order_acquire);
  // Counters are stored big-endian: the bytes 00 00 00 00 00 00 01 00 mean 256.
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(stored);
  return stored;
}

// Scans at least once, even with a wait of zero. Handing out a slot moves only `next_`;
// `announced_` changes in announce.
std::optional<std::uint32_t> FramePool::acquire(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    for (std::size_t step = 0; step < slots_; ++step) {
      // Starts after the slot last handed out and wraps: with 8 slots and `next_` at 6 the order
      // is 6, 7, 0, 1 and so on.
      const auto index = static_cast<std::uint32_t>((next_ + step) % slots_);
      if (isFree(index)) {
        next_ = static_cast<std::uint32_t>((index + 1) % slots_);
        return index;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Every slot is in the encoder: a frame's conversion takes about a
    // millisecond, so a short sleep costs nothing that matters.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::span<std::uint8_t> FramePool::slot(std::uint32_t index) { return {pixels_ + index * kSlotBytes, kSlotBytes}; }

std::vector<std::uint8_t> FramePool::announce(std::uint32_t index, std::uint16_t width, std::uint16_t height,
                                              std::uint64_t id) {
  // Counted before the record is built, so the encoder cannot answer an announcement that is not
  // yet counted.
  ++announced_[index];
  std::vector<std::uint8_t> record;
  record.reserve(kRecordHeaderBytes + kAnnouncementBytes);
  appendRecordHeader(record, kAnnouncementBytes, width, height, id);
  record.insert(record.end(), {'Z', 'S', 'L', 'T'});
  // The index goes out as four bytes, highest first: slot 5 is 00 00 00 05. With the tag and two
  // zero bytes the payload is ten bytes, which kAnnouncementBytes must match.
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<std::uint8_t>(index >> shift));
  record.insert(record.end(), {0, 0});
  return record;
}

std::optional<std::vector<std::uint8_t>> FramePool::stage(std::uint16_t width, std::uint16_t height, std::uint64_t id,
                                                          std::span<const std::uint8_t> rgba,
                                                          std::chrono::milliseconds wait) {
  // Tested before acquire, so a frame that is too large uses up no slot. errno tells the two
  // refusals apart: EINVAL for size, ETIMEDOUT for no free slot.
  if (rgba.size() > kSlotBytes) {
    errno = EINVAL;
    return std::nullopt;
  }
  const auto index = acquire(wait);
  if (!index) {
    errno = ETIMEDOUT;
    return std::nullopt;
  }
  // The pixels must be in place before the record is sent. A smaller frame leaves older bytes
  // behind it in the slot.
  std::memcpy(pixels_ + *index * kSlotBytes, rgba.data(), rgba.size());
  return announce(*index, width, height, id);
}

FramePoolChoice chooseFramePool(bool sharedMemory, std::size_t slots, std::FILE* notices,
                                const FramePoolFactory& create) {
  FramePoolChoice choice;
  // No pool and an empty `failure` means sharing was not asked for; a failed attempt always has a
  // text.
  if (!sharedMemory) return choice;
  std::string error;
  choice.pool = create(slots, error);
  if (choice.pool) return choice;
  choice.failure = error.empty() ? "frame pool: unknown failure" : error;
  if (notices) {
    std::fprintf(notices, "zorvane-client: no shared frame pool (%s): frames go through the pipe\n",
                 choice.failure.c_str());
    std::fflush(notices);
  }
  return choice;
}

}  // namespace zorvane::client
