#include "platform/pixel_buffer.h"

#include <mutex>
#include <utility>
#include <vector>

namespace zorvane {

namespace {

// Rows start on a cache line, so the SIMD rows of libyuv and x264 never
// straddle two lines at a row's start.
constexpr int kRowAlignment = 64;

int paddedBytesPerRow(int width) {
  return (width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

}  // namespace

PixelBuffer::PixelBuffer(int width, int height, int bytesPerRow)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      // Zeroed once, so the padding past each row never holds stale bytes.
      data_(new std::uint8_t[static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(height)]()) {}

// Shared by the pool and every buffer it handed out, so that a buffer dropped
// on the encoder worker after the pool is gone still has somewhere to go.
struct PixelBufferPool::State {
  int width = 0;
  int height = 0;
  int bytesPerRow = 0;
  std::mutex mutex;
  int outstanding = 0;                               // guarded by mutex
  std::vector<std::unique_ptr<PixelBuffer>> idle;    // guarded by mutex
};

PixelBufferPool::PixelBufferPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height) {
  auto state = std::make_shared<State>();
  state->width = width;
  state->height = height;
  state->bytesPerRow = paddedBytesPerRow(width);
  return std::make_shared<PixelBufferPool>(std::move(state));
}

Result<std::shared_ptr<PixelBuffer>> PixelBufferPool::createPixelBuffer(int threshold) {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->outstanding >= threshold) return Status{status_code::kPoolExhausted};
    ++state_->outstanding;
    if (!state_->idle.empty()) {
      buffer = std::move(state_->idle.back());
      state_->idle.pop_back();
    }
  }
  // A new buffer is allocated outside the lock: 8 MB zeroed takes a while.
  if (!buffer) buffer = std::make_unique<PixelBuffer>(state_->width, state_->height, state_->bytesPerRow);
  return std::shared_ptr<PixelBuffer>(buffer.release(), [state = state_](PixelBuffer* returned) {
    std::lock_guard lock(state->mutex);
    --state->outstanding;
    state->idle.emplace_back(returned);
  });
}

int PixelBufferPool::width() const { return state_->width; }

int PixelBufferPool::height() const { return state_->height; }

int PixelBufferPool::outstandingForTesting() const {
  std::lock_guard lock(state_->mutex);
  return state_->outstanding;
}

}  // namespace zorvane
