/*
 * Checks a pool of fixed-size pixel buffers: the row layout, the refusal once too many buffers are
 * outstanding, reuse of returned memory, and release on another thread or after the pool is gone.
 * The limit is an argument of each request, not a property of the pool. A buffer counts as
 * outstanding until its last shared_ptr goes, so the tests steer the count through the lifetimes
 * of their handles.
 */
#include "platform/pixel_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace zorvane {
namespace {

constexpr int kThreshold = 3;

TEST(PixelBufferPool, HandsOutBuffersOfItsSizeWithPaddedRows) {
  // A row of 641 pixels takes 2564 bytes, no multiple of 64, so its stride has to be padded to
  // 2624 or more.
  auto pool = PixelBufferPool::create(641, 361);
  auto buffer = pool->createPixelBuffer(kThreshold);
  ASSERT_TRUE(buffer.ok());
  EXPECT_EQ(buffer.value()->width(), 641);
  EXPECT_EQ(buffer.value()->height(), 361);
  EXPECT_GE(buffer.value()->bytesPerRow(), 641 * 4);
  EXPECT_EQ(buffer.value()->bytesPerRow() % 64, 0);
  ASSERT_NE(buffer.value()->baseAddress(), nullptr);
  // The whole last row, padding included, is ours to write.
  std::uint8_t* last = buffer.value()->baseAddress() + 360 * buffer.value()->bytesPerRow();
  std::fill(last, last + buffer.value()->bytesPerRow(), 0xab);
}

TEST(PixelBufferPool, RefusesOnceThresholdBuffersAreOutstanding) {
  auto pool = PixelBufferPool::create(64, 32);
  std::vector<std::shared_ptr<PixelBuffer>> held;
  for (int i = 0; i < kThreshold; ++i) {
    auto buffer = pool->createPixelBuffer(kThreshold);
    ASSERT_TRUE(buffer.ok()) << "buffer " << i;
    held.push_back(buffer.value());
  }
  auto refused = pool->createPixelBuffer(kThreshold);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code, status_code::kPoolExhausted);
  EXPECT_EQ(pool->outstandingForTesting(), kThreshold);

  // The loop's own handles are gone, so `held` has the last reference and popping it returns the
  // buffer.
  held.pop_back();
  EXPECT_EQ(pool->outstandingForTesting(), kThreshold - 1);
  EXPECT_TRUE(pool->createPixelBuffer(kThreshold).ok());
}

TEST(PixelBufferPool, RecyclesReturnedBuffers) {
  auto pool = PixelBufferPool::create(64, 32);
  const std::uint8_t* first = nullptr;
  {
    auto buffer = pool->createPixelBuffer(kThreshold);
    ASSERT_TRUE(buffer.ok());
    first = buffer.value()->baseAddress();
  }
  auto again = pool->createPixelBuffer(kThreshold);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->baseAddress(), first);
}

TEST(PixelBufferPool, BufferOutlivesItsPool) {
  auto pool = PixelBufferPool::create(64, 32);
  auto buffer = pool->createPixelBuffer(kThreshold);
  ASSERT_TRUE(buffer.ok());
  std::shared_ptr<PixelBuffer> kept = buffer.value();
  pool.reset();
  // Still valid memory after the pool object is gone; dropping it must not
  // touch freed pool state (AddressSanitizer catches it if it does).
  kept->baseAddress()[0] = 1;
  kept.reset();
}

TEST(PixelBufferPool, CountsBuffersReleasedOnOtherThreads) {
  auto pool = PixelBufferPool::create(16, 16);
  constexpr int kRounds = 2000;
  std::vector<std::thread> releasers;
  int handedOut = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto buffer = pool->createPixelBuffer(kThreshold);
    if (!buffer.ok()) {
      std::this_thread::yield();
      continue;
    }
    ++handedOut;
    // The closure takes over the reference, so the buffer goes back on the releaser's thread while
    // this one may already be asking for the next.
    releasers.emplace_back([held = std::move(buffer.value())]() mutable { held.reset(); });
    if (releasers.size() == 8) {
      for (auto& releaser : releasers) releaser.join();
      releasers.clear();
    }
  }
  for (auto& releaser : releasers) releaser.join();
  EXPECT_GT(handedOut, 0);
  EXPECT_EQ(pool->outstandingForTesting(), 0);
}

}  // namespace
}  // namespace zorvane
