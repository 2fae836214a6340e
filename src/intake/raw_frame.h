#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace zorvane {

// Storage that starts on a page boundary. The kernel's copy out of the input
// pipe is about a quarter cheaper into a page-aligned buffer than into one
// 16 bytes past a page, which is where malloc puts a block this large; at
// 1080p and 60 fps that copy moves 500 MB a second.
template <class T>
struct PageAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{4096};

  PageAlignedAllocator() = default;
  template <class U>
  PageAlignedAllocator(const PageAlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), kAlignment)); }
  void deallocate(T* pointer, std::size_t) noexcept { ::operator delete(pointer, kAlignment); }

  template <class U>
  bool operator==(const PageAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

using PixelBytes = std::vector<std::uint8_t, PageAlignedAllocator<std::uint8_t>>;

// One admitted input frame. The pixels are shared, never copied.
struct RawFrame {
  int width = 0;
  int height = 0;
  std::uint64_t id = 0;
  std::shared_ptr<const PixelBytes> rgba;  // R,G,B,A, width x 4 bytes a row
  double capturedAt = 0;                   // uptime at admission
};

}  // namespace zorvane
