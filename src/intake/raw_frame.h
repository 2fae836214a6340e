#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace zorvane {

// A frame's bytes, from a page boundary on. The kernel's copy out of the
// input pipe is about a quarter cheaper into a page-aligned buffer than into
// one 16 bytes past a page, which is where malloc puts a block this large; at
// 1080p and 60 fps that copy moves 500 MB a second.
//
// Not a std::vector: the reader reuses its buffers for frames of any size,
// and a vector clears what grows and walks every element when it shrinks,
// where these bytes are about to be read over anyway.
class PixelBytes {
 public:
  PixelBytes() = default;
  explicit PixelBytes(std::size_t size) { resize(size); }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

  // Keeps the bytes it holds up to the new size; what grows is left for the
  // caller to fill. Storage is replaced only to grow past what it has.
  void resize(std::size_t size) {
    if (size > capacity_) {
      std::unique_ptr<std::uint8_t[], Free> grown(static_cast<std::uint8_t*>(::operator new(size, kPage)));
      if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
      bytes_ = std::move(grown);
      capacity_ = size;
    }
    size_ = size;
  }

 private:
  static constexpr std::align_val_t kPage{4096};
  struct Free {
    void operator()(std::uint8_t* bytes) const noexcept { ::operator delete(bytes, kPage); }
  };

  std::unique_ptr<std::uint8_t[], Free> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One admitted input frame. The pixels are shared, never copied: they lie
// either in a buffer the reader read the pipe into, or in a slot of the
// parent's shared frame pool. Either way `holder` keeps them valid, and its
// last owner letting go gives them back (the buffer to the reader, the slot
// to the parent), so dropping it is the one way to release a frame.
struct RawFrame {
  int width = 0;
  int height = 0;
  std::uint64_t id = 0;
  const std::uint8_t* pixels = nullptr;  // R,G,B,A, width x 4 bytes a row
  std::shared_ptr<const void> holder;    // owns what `pixels` points into
  double capturedAt = 0;                 // uptime at admission

  // Lets go of the pixels; the size, id and capture time stay.
  void releasePixels() {
    pixels = nullptr;
    holder.reset();
  }
};

// A frame whose pixels are a buffer of their own (tests, the bench).
inline RawFrame frameOfBytes(int width, int height, std::uint64_t id, std::shared_ptr<const PixelBytes> bytes,
                             double capturedAt = 0) {
  const std::uint8_t* pixels = bytes ? bytes->data() : nullptr;
  return RawFrame{width, height, id, pixels, std::move(bytes), capturedAt};
}

}  // namespace zorvane
