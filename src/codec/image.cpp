#include "codec/image.h"

#include "codec/cores.h"

#include <stdint.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <libyuv.h>
#include <zimg.h>

namespace zorvane {

namespace {

bool fits(int width, int height, int bytesPerRow, const void* data) {
  return data != nullptr && width > 0 && height > 0 && bytesPerRow >= width * 4;
}

Status fromLibyuv(int result) { return Status{result == 0 ? 0 : status_code::kConversionFailed}; }

struct GraphFree {
  void operator()(zimg_filter_graph* graph) const { zimg_filter_graph_free(graph); }
};
struct AlignedFree {
  void operator()(std::uint8_t* data) const { std::free(data); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedFree>;

// zimg wants 32-byte aligned rows (64 with AVX-512).
constexpr std::size_t kAlignment = 64;

std::size_t alignedRow(int width) { return (static_cast<std::size_t>(width) + kAlignment - 1) & ~(kAlignment - 1); }

AlignedBytes allocate(std::size_t bytes) {
  void* data = nullptr;
  if (posix_memalign(&data, kAlignment, std::max<std::size_t>(bytes, kAlignment)) != 0) return nullptr;
  return AlignedBytes(static_cast<std::uint8_t*>(data));
}

// A zimg graph between two 8-bit pictures alike but for their sizes, and the
// scratch it runs in. Its bicubic is Mitchell-Netravali (1/3, 1/3): no
// ringing on edges.
struct BicubicGraph {
  std::unique_ptr<zimg_filter_graph, GraphFree> graph;  // null until built
  AlignedBytes scratch;
};

// `describe` sets what both pictures share; an empty graph where zimg
// refuses them or memory runs out.
template <typename Describe>
BicubicGraph bicubicGraph(Describe describe, int sourceWidth, int sourceHeight, int width, int height) {
  zimg_image_format in;
  zimg_image_format out;
  zimg_image_format_default(&in, ZIMG_API_VERSION);
  zimg_image_format_default(&out, ZIMG_API_VERSION);
  for (zimg_image_format* format : {&in, &out}) {
    format->pixel_type = ZIMG_PIXEL_BYTE;
    describe(*format);
  }
  in.width = static_cast<unsigned>(sourceWidth);
  in.height = static_cast<unsigned>(sourceHeight);
  out.width = static_cast<unsigned>(width);
  out.height = static_cast<unsigned>(height);
  zimg_graph_builder_params params;
  zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
  // zimg filters RGB's three planes alike with the first; the second is for
  // subsampled chroma.
  params.resample_filter = ZIMG_RESIZE_BICUBIC;
  params.resample_filter_uv = ZIMG_RESIZE_BICUBIC;
  BicubicGraph built;
  built.graph.reset(zimg_filter_graph_build(&in, &out, &params));
  if (!built.graph) return {};
  std::size_t scratchBytes = 0;
  if (zimg_filter_graph_get_tmp_size(built.graph.get(), &scratchBytes) != ZIMG_ERROR_SUCCESS) return {};
  built.scratch = allocate(scratchBytes);
  if (!built.scratch) return {};
  return built;
}

// Runs the graph from three planes into three, of the sizes it was built for.
Status process(const BicubicGraph& graph, const ConstPlanarView& source, const PlanarView& destination) {
  zimg_image_buffer_const from;
  zimg_image_buffer to;
  std::memset(&from, 0, sizeof(from));
  std::memset(&to, 0, sizeof(to));
  from.version = ZIMG_API_VERSION;
  to.version = ZIMG_API_VERSION;
  for (int k = 0; k < 3; ++k) {
    from.plane[k] = {source.planes[k], source.strides[k], ZIMG_BUFFER_MAX};
    to.plane[k] = {destination.planes[k], destination.strides[k], ZIMG_BUFFER_MAX};
  }
  if (zimg_filter_graph_process(graph.graph.get(), &from, &to, graph.scratch.get(), nullptr, nullptr, nullptr,
                                nullptr) != ZIMG_ERROR_SUCCESS) {
    return Status{status_code::kConversionFailed};
  }
  return Status{};
}

// libyuv's box filter is no box: shrinking by less than 2 it turns into a
// 2-tap bilinear one, and at exactly 3 (1080p to 640 x 360) it keeps one
// pixel of each 3 x 3 block, so detail and sensor noise alias into the
// picture. zimg's bicubic widens its kernel with the ratio, so every source
// pixel counts at any shrink. Measured against a bicubic reference on a
// camera-like clip; see the scaling test and the bench's quality lines.
//
// The preview and the take each shrink a picture converted once to 4:2:0.
class PlanarResampler {
 public:
  Status scale(ConstPlanarView source, PlanarView destination);

 private:
  int sourceWidth_ = 0, sourceHeight_ = 0, width_ = 0, height_ = 0;
  BicubicGraph graph_;
  AlignedBytes staging_;  // where zimg writes when the destination is not aligned for it
};

template <typename View>
bool alignedForZimg(const View& view) {
  for (int k = 0; k < 3; ++k) {
    if (reinterpret_cast<std::uintptr_t>(view.planes[k]) % kAlignment != 0 ||
        static_cast<std::size_t>(view.strides[k]) % kAlignment != 0) {
      return false;
    }
  }
  return true;
}

// The destination's size of the source's three planes.
template <typename View>
Status copyI420(const View& source, const PlanarView& destination) {
  return fromLibyuv(libyuv::I420Copy(source.planes[0], source.strides[0], source.planes[1], source.strides[1],
                                     source.planes[2], source.strides[2], destination.planes[0],
                                     destination.strides[0], destination.planes[1], destination.strides[1],
                                     destination.planes[2], destination.strides[2], destination.width,
                                     destination.height));
}

Status PlanarResampler::scale(ConstPlanarView source, PlanarView destination) {
  if (!graph_.graph || source.width != sourceWidth_ || source.height != sourceHeight_ ||
      destination.width != width_ || destination.height != height_) {
    graph_ = {};
    auto graph = bicubicGraph(
        [](zimg_image_format& format) {
          format.subsample_w = 1;
          format.subsample_h = 1;
          format.color_family = ZIMG_COLOR_YUV;
          format.matrix_coefficients = ZIMG_MATRIX_BT470_BG;
          format.pixel_range = ZIMG_RANGE_LIMITED;
          format.chroma_location = ZIMG_CHROMA_LEFT;
        },
        source.width, source.height, destination.width, destination.height);
    auto staging = allocate((alignedRow(destination.width) + alignedRow(destination.width / 2)) *
                            static_cast<std::size_t>(destination.height));
    if (!graph.graph || !staging) return Status{status_code::kConversionFailed};
    graph_ = std::move(graph);
    staging_ = std::move(staging);
    sourceWidth_ = source.width;
    sourceHeight_ = source.height;
    width_ = destination.width;
    height_ = destination.height;
  }
  if (!alignedForZimg(source)) return Status{status_code::kConversionFailed};
  // A letterboxed take starts its picture part way into a row; zimg then
  // writes aligned rows of its own, copied into place after.
  PlanarView target = destination;
  const bool staged = !alignedForZimg(destination);
  if (staged) {
    const auto lumaStride = static_cast<int>(alignedRow(destination.width));
    const auto chromaStride = static_cast<int>(alignedRow(destination.width / 2));
    std::uint8_t* base = staging_.get();
    target.planes[0] = base;
    target.planes[1] = base + static_cast<std::size_t>(lumaStride) * destination.height;
    target.planes[2] = target.planes[1] + static_cast<std::size_t>(chromaStride) * (destination.height / 2);
    target.strides[0] = lumaStride;
    target.strides[1] = chromaStride;
    target.strides[2] = chromaStride;
  }
  if (Status processed = process(graph_, source, target); !processed.ok()) return processed;
  if (!staged) return Status{};
  return copyI420(target, destination);
}

bool planesFit(const std::uint8_t* const* planes, const int* strides, int width, int height) {
  if (width <= 0 || height <= 0) return false;
  const int chromaWidth = (width + 1) / 2;
  return planes[0] && planes[1] && planes[2] && strides[0] >= width && strides[1] >= chromaWidth &&
         strides[2] >= chromaWidth;
}

}  // namespace

Status rgbaToI420(ConstImageView source, PlanarView destination, bool rowsReversed) {
  if (!fits(source.width, source.height, source.bytesPerRow, source.data) ||
      !planesFit(destination.planes, destination.strides, destination.width, destination.height) ||
      source.width != destination.width || source.height != destination.height) {
    return Status{status_code::kConversionFailed};
  }
  // libyuv's "ABGR" is R,G,B,A in memory; its conversion is BT.601, limited.
  const std::uint8_t* first =
      rowsReversed ? source.data + static_cast<std::ptrdiff_t>(source.height - 1) * source.bytesPerRow : source.data;
  return fromLibyuv(libyuv::ABGRToI420(first, rowsReversed ? -source.bytesPerRow : source.bytesPerRow,
                                       destination.planes[0], destination.strides[0], destination.planes[1],
                                       destination.strides[1], destination.planes[2], destination.strides[2],
                                       destination.width, destination.height));
}

namespace {

Status shrinkRows(ConstImageView source, PlanarView destination, bool rowsReversed);

// The other half of a shrink, on a thread of its own: the stream's worker
// shrinks the top of the picture while this one shrinks the bottom, 0.69 ms
// for a 1920 x 1080 frame into 640 x 360 against 1.08 ms on one thread. Made
// at the first shrink that can be split, never ended (the process ends it).
class ShrinkHelper {
 public:
  // None on one CPU, or without a thread to spare: every shrink then stays
  // on its caller's thread.
  static ShrinkHelper* instance() {
    // Leaked on purpose: a static's destructor would race the thread at exit.
    static ShrinkHelper* helper = make();
    return helper;
  }

  // Starts `source` into `destination` on the helper; false while it is
  // busy with another caller's.
  bool start(ConstImageView source, PlanarView destination, bool rowsReversed) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || state_ != State::kIdle) return false;
    job_ = Job{source, destination, rowsReversed};
    state_ = State::kGiven;
    lock.unlock();
    wake_.notify_one();
    return true;
  }

  // The status of the half it was given, once it is done; none when the
  // helper had not begun it, which is then the caller's again. Beside a take
  // the helper may wait for a CPU (up to a scheduler tick, 4 ms), and the
  // caller, already running, is quicker doing the half itself.
  std::optional<Status> finish() {
    std::unique_lock lock(mutex_);
    if (state_ == State::kGiven) {
      state_ = State::kIdle;
      return std::nullopt;
    }
    finished_.wait(lock, [this] { return state_ == State::kDone; });
    state_ = State::kIdle;
    return status_;
  }

 private:
  struct Job {
    ConstImageView source;
    PlanarView destination;
    bool rowsReversed;
  };
  enum class State { kIdle, kGiven, kWorking, kDone };

  static ShrinkHelper* make() {
    if (usableCores() < 2) return nullptr;
    auto* helper = new ShrinkHelper();
    try {
      std::thread([helper] { helper->run(); }).detach();
    } catch (const std::system_error&) {
      delete helper;
      return nullptr;
    }
    return helper;
  }

  void run() {
    pthread_setname_np(pthread_self(), "stream-shrink");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return state_ == State::kGiven; });
      state_ = State::kWorking;
      const Job job = job_;
      lock.unlock();
      const Status status = shrinkRows(job.source, job.destination, job.rowsReversed);
      lock.lock();
      status_ = status;
      state_ = State::kDone;
      finished_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  State state_ = State::kIdle;  // guarded by mutex_, as are the two below
  Job job_{};
  Status status_{};
};

// The rows of a picture from `first` on, `count` of them, as an image of its
// own in the same memory.
ConstImageView sourceRows(ConstImageView source, bool rowsReversed, int first, int count) {
  // With the rows reversed the picture's row r is the memory's row height-1-r.
  const int memoryRow = rowsReversed ? source.height - first - count : first;
  return ConstImageView{source.data + static_cast<std::ptrdiff_t>(memoryRow) * source.bytesPerRow, source.width, count,
                        source.bytesPerRow};
}

PlanarView destinationRows(PlanarView destination, int first, int count) {
  PlanarView rows = destination;
  rows.planes[0] += static_cast<std::ptrdiff_t>(first) * destination.strides[0];
  rows.planes[1] += static_cast<std::ptrdiff_t>(first / 2) * destination.strides[1];
  rows.planes[2] += static_cast<std::ptrdiff_t>(first / 2) * destination.strides[2];
  rows.height = count;
  return rows;
}

}  // namespace

Status rgbaToI420Shrunk(ConstImageView source, PlanarView destination, bool rowsReversed, ShrinkSplit split) {
  if (!fits(source.width, source.height, source.bytesPerRow, source.data) ||
      !planesFit(destination.planes, destination.strides, destination.width, destination.height) ||
      destination.width * 2 > source.width || destination.height * 2 > source.height) {
    return Status{status_code::kConversionFailed};
  }
  // Each half is shrunk as a picture of its own, which gives the same pixels
  // only where no filter reaches across the cut: the halved rows of each half
  // even (their chroma whole), the destination's half whole in chroma too,
  // and the box's step between the halved and the final rows exact in
  // libyuv's 16.16 fixed point, so that its windows meet at the cut as they
  // do in the whole picture (1080 into 360 rows: 1.5 exactly).
  const std::int64_t halvedRows = source.height / 2;
  const bool splits = split == ShrinkSplit::kWherePixelsAgree && source.height % 8 == 0 &&
                      destination.height % 4 == 0 && ((halvedRows << 16) % destination.height) == 0;
  if (splits) {
    if (ShrinkHelper* helper = ShrinkHelper::instance()) {
      const int sourceHalf = source.height / 2;
      const int destinationHalf = destination.height / 2;
      const ConstImageView bottomSource = sourceRows(source, rowsReversed, sourceHalf, sourceHalf);
      const PlanarView bottomDestination = destinationRows(destination, destinationHalf, destinationHalf);
      if (helper->start(bottomSource, bottomDestination, rowsReversed)) {
        const Status top = shrinkRows(sourceRows(source, rowsReversed, 0, sourceHalf),
                                      destinationRows(destination, 0, destinationHalf), rowsReversed);
        std::optional<Status> bottom = helper->finish();
        if (!bottom) bottom = shrinkRows(bottomSource, bottomDestination, rowsReversed);
        return top.ok() ? *bottom : top;
      }
    }
  }
  return shrinkRows(source, destination, rowsReversed);
}

namespace {

Status shrinkRows(ConstImageView source, PlanarView destination, bool rowsReversed) {
  // libyuv's R,G,B,A scaler averages only when halving (at other ratios it
  // samples, and a fine pattern comes through whole), so the frame is
  // halved there, converted at that size, and the rest of the shrink, if
  // any, is the 4:2:0 box or bilinear of the half-size picture.
  const int halfWidth = source.width / 2;
  const int halfHeight = source.height / 2;
  const int rowBytes = halfWidth * 4;
  const int lumaStride = evenUp(halfWidth);
  const int chromaStride = lumaStride / 2;
  const int chromaHeight = (halfHeight + 1) / 2;
  // One per thread that shrinks (the stream's worker), kept at its size.
  thread_local std::vector<std::uint8_t> scratch;
  const std::size_t rgbaBytes = static_cast<std::size_t>(rowBytes) * halfHeight;
  const std::size_t lumaBytes = static_cast<std::size_t>(lumaStride) * halfHeight;
  const std::size_t chromaBytes = static_cast<std::size_t>(chromaStride) * chromaHeight;
  scratch.resize(rgbaBytes + lumaBytes + 2 * chromaBytes);
  std::uint8_t* halved = scratch.data();
  const std::uint8_t* first =
      rowsReversed ? source.data + static_cast<std::ptrdiff_t>(source.height - 1) * source.bytesPerRow : source.data;
  if (libyuv::ARGBScale(first, rowsReversed ? -source.bytesPerRow : source.bytesPerRow, source.width, source.height,
                        halved, rowBytes, halfWidth, halfHeight, libyuv::kFilterBox) != 0) {
    return Status{status_code::kConversionFailed};
  }
  // The channels are scaled alike, so libyuv's "ARGB" scaler keeps R,G,B,A.
  if (destination.width == halfWidth && destination.height == halfHeight) {
    return fromLibyuv(libyuv::ABGRToI420(halved, rowBytes, destination.planes[0], destination.strides[0],
                                         destination.planes[1], destination.strides[1], destination.planes[2],
                                         destination.strides[2], halfWidth, halfHeight));
  }
  std::uint8_t* luma = halved + rgbaBytes;
  std::uint8_t* cb = luma + lumaBytes;
  std::uint8_t* cr = cb + chromaBytes;
  if (libyuv::ABGRToI420(halved, rowBytes, luma, lumaStride, cb, chromaStride, cr, chromaStride, halfWidth,
                         halfHeight) != 0) {
    return Status{status_code::kConversionFailed};
  }
  return fromLibyuv(libyuv::I420Scale(luma, lumaStride, cb, chromaStride, cr, chromaStride, halfWidth, halfHeight,
                                      destination.planes[0], destination.strides[0], destination.planes[1],
                                      destination.strides[1], destination.planes[2], destination.strides[2],
                                      destination.width, destination.height, libyuv::kFilterBox));
}

}  // namespace

Status scaleI420(ConstPlanarView source, PlanarView destination) {
  if (!planesFit(source.planes, source.strides, source.width, source.height) ||
      !planesFit(destination.planes, destination.strides, destination.width, destination.height) ||
      source.width % 2 != 0 || source.height % 2 != 0 || destination.width % 2 != 0 ||
      destination.height % 2 != 0) {
    return Status{status_code::kConversionFailed};
  }
  if (source.width == destination.width && source.height == destination.height) {
    return copyI420(source, destination);
  }
  // A shrink by half or more averages the source's pixels under each
  // destination pixel. Beside a take on 2 CPUs zimg's widened bicubic took
  // 2.9 ms a frame for the 640 x 360 stream, where libyuv's box takes 1.4.
  // Below half libyuv's box turns bilinear, two taps that let a fine
  // pattern through, so the take's milder shrinks and every enlargement stay
  // with zimg.
  if (destination.width * 2 <= source.width && destination.height * 2 <= source.height) {
    return fromLibyuv(libyuv::I420Scale(source.planes[0], source.strides[0], source.planes[1], source.strides[1],
                                        source.planes[2], source.strides[2], source.width, source.height,
                                        destination.planes[0], destination.strides[0], destination.planes[1],
                                        destination.strides[1], destination.planes[2], destination.strides[2],
                                        destination.width, destination.height, libyuv::kFilterBox));
  }
  // One per thread that scales (each session's worker): a graph costs more to
  // build than to run, and a worker keeps its one size pair.
  thread_local PlanarResampler resampler;
  return resampler.scale(source, destination);
}

void clearI420(PlanarView picture) {
  if (picture.width <= 0 || picture.height <= 0) return;
  libyuv::SetPlane(picture.planes[0], picture.strides[0], picture.width, picture.height, 16);
  const int chromaWidth = (picture.width + 1) / 2;
  const int chromaHeight = (picture.height + 1) / 2;
  libyuv::SetPlane(picture.planes[1], picture.strides[1], chromaWidth, chromaHeight, 128);
  libyuv::SetPlane(picture.planes[2], picture.strides[2], chromaWidth, chromaHeight, 128);
}

}  // namespace zorvane
