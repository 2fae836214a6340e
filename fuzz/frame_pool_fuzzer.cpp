// The shared frame pool's checks and its announcements. The first 18 bytes
// are the facts of two descriptors (pool size and release size, i64
// big-endian, and a seal flag each), held against a second reading of the
// rules; the rest is a record stream whose announcements are looked up in a
// real two-slot pool, and every frame found has its pixels read end to end:
// nothing in a record may reach outside the mapping or release a slot it did
// not take.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "intake/frame_pool.h"
#include "intake/record_header.h"
#include "platform/big_endian.h"

namespace {

using namespace zorvane;

constexpr std::size_t kSlots = 2;

zorvane::PoolCheck expectedCheck(const PoolDescriptors& d) {
  if (!d.poolSealed || !d.releaseSealed) return {PoolRefusal::kNotSealed, 0};
  if (d.poolBytes < 8294400 || d.poolBytes / 8294400 > 64) return {PoolRefusal::kBadPoolSize, 0};
  const std::int64_t slots = d.poolBytes / 8294400;
  if (d.releaseBytes < slots * 8) return {PoolRefusal::kBadReleaseSize, 0};
  return {PoolRefusal::kNone, static_cast<std::size_t>(slots)};
}

int sealedMemfd(std::size_t bytes) {
  const int fd = ::memfd_create("frame-pool-fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, static_cast<off_t>(bytes)) == 0);
  FUZZ_CHECK(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0);
  return fd;
}

// One pool for the whole run: its pages are never written, so reading them
// costs no memory.
std::shared_ptr<FramePool>& pool() {
  static std::shared_ptr<FramePool> shared = [] {
    PoolRefusal refusal = PoolRefusal::kNone;
    auto opened = FramePool::open(sealedMemfd(kSlots * kPoolSlotBytes), sealedMemfd(kSlots * 8), refusal);
    FUZZ_CHECK(opened && refusal == PoolRefusal::kNone);
    return opened;
  }();
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 18) {
    const PoolDescriptors descriptors{static_cast<std::int64_t>(loadBigEndian<std::uint64_t>(data)), (data[16] & 1) != 0,
                                      static_cast<std::int64_t>(loadBigEndian<std::uint64_t>(data + 8)),
                                      (data[17] & 1) != 0};
    const PoolCheck check = checkPoolDescriptors(descriptors);
    const PoolCheck expected = expectedCheck(descriptors);
    FUZZ_CHECK(check.refusal == expected.refusal && check.slots == expected.slots);
    FUZZ_CHECK(check.slots <= kMaximumPoolSlots);
    data += 18;
    size -= 18;
  }

  FramePool& shared = *pool();
  std::uint64_t releasedBefore[kSlots];
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) releasedBefore[slot] = shared.released(slot);
  std::uint64_t taken[kSlots] = {};
  std::uint64_t lastID = 0;
  std::size_t at = 0;
  while (size - at >= kRecordHeaderBytes) {
    const RecordHeader header = parseRecordHeader(std::span<const std::uint8_t, kRecordHeaderBytes>(data + at, kRecordHeaderBytes));
    at += kRecordHeaderBytes;
    if (header.length > size - at) break;
    const std::span<const std::uint8_t> payload(data + at, header.length);
    at += header.length;
    const bool announcementShape = isValidAnnouncementHeader(header, lastID);
    // No record is ever both a frame with its pixels and an announcement.
    FUZZ_CHECK(!(announcementShape && isValidFrameHeader(header, lastID)));
    if (!announcementShape) continue;
    const auto slot = parseAnnouncement(payload);
    if (!slot) continue;
    auto frame = shared.frameInSlot(*slot, header.width, header.height, header.id, 0);
    FUZZ_CHECK(frame.has_value() == (*slot < kSlots));
    if (!frame) continue;
    lastID = header.id;
    ++taken[*slot];
    // The first and the last byte of each row: all inside the mapping.
    unsigned sum = 0;
    const std::size_t row = static_cast<std::size_t>(frame->width) * 4;
    for (int y = 0; y < frame->height; ++y) sum += frame->pixels[y * row] + frame->pixels[y * row + row - 1];
    FUZZ_CHECK(sum == 0);  // nobody writes this pool
  }
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    FUZZ_CHECK(shared.released(slot) == releasedBefore[slot] + taken[slot]);
  }
  return 0;
}
