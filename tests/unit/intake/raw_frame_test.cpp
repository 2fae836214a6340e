#include "intake/raw_frame.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(onPage(bytes)) << size;
  }
}

TEST(PixelBytes, StayOnAPageWhenAReusedBufferGrows) {
  PixelBytes bytes(640 * 360 * 4, 7);
  bytes.resize(1920 * 1080 * 4);
  EXPECT_TRUE(onPage(bytes));
  EXPECT_EQ(bytes.front(), 7);
  EXPECT_EQ(bytes.back(), 0);
}

}  // namespace
}  // namespace zorvane
