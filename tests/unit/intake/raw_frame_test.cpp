#include "intake/raw_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace zorvane {
namespace {

bool onPage(const PixelBytes& bytes) { return reinterpret_cast<std::uintptr_t>(bytes.data()) % 4096 == 0; }

// Sizes around malloc's switch to mapped blocks, whose data sits 16 bytes
// past a page: the case the reader's buffers used to be in.
TEST(PixelBytes, StartOnAPageAtEverySize) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{128 * 1024 + 1},
                           std::size_t{1920 * 1080 * 4}, std::size_t{3840 * 2160 * 4}}) {
    PixelBytes bytes(size);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_TRUE(onPage(bytes)) << size;
  }
}

// The reader reuses one buffer for frames of any size: a small frame and
// then a large one again must not move or lose it.
TEST(PixelBytes, AReusedBufferKeepsItsStorageWithinWhatItHad) {
  PixelBytes bytes(1920 * 1080 * 4);
  std::uint8_t* storage = bytes.data();
  bytes.resize(64 * 36 * 4);
  bytes.resize(1920 * 1080 * 4);
  EXPECT_EQ(bytes.data(), storage);
  EXPECT_EQ(bytes.size(), std::size_t{1920 * 1080 * 4});
}

TEST(PixelBytes, GrowingPastItsStorageKeepsTheBytesAndThePage) {
  PixelBytes bytes(640 * 360 * 4);
  std::fill(bytes.data(), bytes.data() + bytes.size(), 7);
  bytes.resize(1920 * 1080 * 4);
  EXPECT_TRUE(onPage(bytes));
  EXPECT_TRUE(std::all_of(bytes.data(), bytes.data() + 640 * 360 * 4, [](std::uint8_t b) { return b == 7; }));
}

}  // namespace
}  // namespace zorvane
