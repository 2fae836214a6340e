#include "platform/image.h"

#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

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
// One resampler per size pair, kept by the thread that scales (the state
// loop): a graph and its scratch cost more to build than to run.
class Resampler {
 public:
  Status scale(ConstImageView source, ImageView destination, bool rowsReversed, bool rgbaToBgra);

 private:
  Status prepare(int sourceWidth, int sourceHeight, int width, int height);

  int sourceWidth_ = 0, sourceHeight_ = 0, width_ = 0, height_ = 0;
  BicubicGraph graph_;
  AlignedBytes sourcePlanes_;  // three planes, one per channel, in source order
  AlignedBytes planes_;        // the same, resampled
};

Status Resampler::prepare(int sourceWidth, int sourceHeight, int width, int height) {
  if (graph_.graph && sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ && width == width_ &&
      height == height_) {
    return Status{};
  }
  graph_ = {};
  auto graph = bicubicGraph(
      [](zimg_image_format& format) {
        format.color_family = ZIMG_COLOR_RGB;
        format.matrix_coefficients = ZIMG_MATRIX_RGB;
        format.pixel_range = ZIMG_RANGE_FULL;
      },
      sourceWidth, sourceHeight, width, height);
  auto sourcePlanes = allocate(alignedRow(sourceWidth) * static_cast<std::size_t>(sourceHeight) * 3);
  auto planes = allocate(alignedRow(width) * static_cast<std::size_t>(height) * 3);
  if (!graph.graph || !sourcePlanes || !planes) return Status{status_code::kConversionFailed};
  graph_ = std::move(graph);
  sourcePlanes_ = std::move(sourcePlanes);
  planes_ = std::move(planes);
  sourceWidth_ = sourceWidth;
  sourceHeight_ = sourceHeight;
  width_ = width;
  height_ = height;
  return Status{};
}

Status Resampler::scale(ConstImageView source, ImageView destination, bool rowsReversed, bool rgbaToBgra) {
  if (Status ready = prepare(source.width, source.height, destination.width, destination.height); !ready.ok()) {
    return ready;
  }
  const auto sourceStride = static_cast<int>(alignedRow(source.width));
  const auto stride = static_cast<int>(alignedRow(destination.width));
  const std::size_t sourcePlane = static_cast<std::size_t>(sourceStride) * source.height;
  const std::size_t plane = static_cast<std::size_t>(stride) * destination.height;
  std::uint8_t* in[3] = {sourcePlanes_.get(), sourcePlanes_.get() + sourcePlane, sourcePlanes_.get() + 2 * sourcePlane};
  std::uint8_t* out[3] = {planes_.get(), planes_.get() + plane, planes_.get() + 2 * plane};
  // libyuv's "ARGB" planes are named for B,G,R,A memory order: its "r"
  // plane is the third byte. Whatever the names, in[k] is byte k of the
  // source, and a negative height reads the source bottom-up.
  libyuv::SplitARGBPlane(source.data, source.bytesPerRow, in[2], sourceStride, in[1], sourceStride, in[0],
                         sourceStride, nullptr, 0, source.width, rowsReversed ? -source.height : source.height);

  const ConstPlanarView from{{in[0], in[1], in[2]}, {sourceStride, sourceStride, sourceStride}, source.width,
                             source.height};
  const PlanarView to{{out[0], out[1], out[2]}, {stride, stride, stride}, destination.width, destination.height};
  if (Status processed = process(graph_, from, to); !processed.ok()) return processed;
  // Merging writes byte 0 from its "b" plane: out[2] there turns R,G,B,A
  // into B,G,R,A. No alpha plane makes every alpha 255.
  std::uint8_t* first = rgbaToBgra ? out[2] : out[0];
  std::uint8_t* third = rgbaToBgra ? out[0] : out[2];
  libyuv::MergeARGBPlane(third, stride, out[1], stride, first, stride, nullptr, 0, destination.data,
                         destination.bytesPerRow, destination.width, destination.height);
  return Status{};
}

Status resample(ConstImageView source, ImageView destination, bool rowsReversed, bool rgbaToBgra) {
  if (!fits(source.width, source.height, source.bytesPerRow, source.data) ||
      !fits(destination.width, destination.height, destination.bytesPerRow, destination.data)) {
    return Status{status_code::kConversionFailed};
  }
  thread_local Resampler resampler;
  return resampler.scale(source, destination, rowsReversed, rgbaToBgra);
}

// The 4:2:0 resampler: the same widened bicubic on a third of the samples,
// since the preview and the take each shrink a picture converted once.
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

Status scaleImage(ConstImageView source, ImageView destination, bool rowsReversed) {
  return resample(source, destination, rowsReversed, /*rgbaToBgra=*/false);
}

Status scaleRgbaToBgra(ConstImageView source, ImageView destination, bool rowsReversed) {
  return resample(source, destination, rowsReversed, /*rgbaToBgra=*/true);
}

Status permuteRgbaToBgra(ConstImageView source, ImageView destination, bool rowsReversed) {
  if (!fits(source.width, source.height, source.bytesPerRow, source.data) ||
      !fits(destination.width, destination.height, destination.bytesPerRow, destination.data) ||
      source.width != destination.width || source.height != destination.height) {
    return Status{status_code::kConversionFailed};
  }
  // Reading bottom-up while writing top-down would overwrite rows not yet read.
  if (rowsReversed && source.data == destination.data) return Status{status_code::kConversionFailed};
  // libyuv names formats by word order: its "ABGR" is R,G,B,A in memory and
  // its "ARGB" is B,G,R,A. A negative height reverses the rows.
  return fromLibyuv(libyuv::ABGRToARGB(source.data, source.bytesPerRow, destination.data,
                                       destination.bytesPerRow, destination.width,
                                       rowsReversed ? -destination.height : destination.height));
}

Status reflectVertically(ImageView image) {
  if (!fits(image.width, image.height, image.bytesPerRow, image.data)) {
    return Status{status_code::kConversionFailed};
  }
  // libyuv has no in-place flip; swapping whole rows through one spare row is
  // a memcpy pass, as fast as any copy.
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 4;
  auto spare = std::make_unique<std::uint8_t[]>(rowBytes);
  std::uint8_t* top = image.data;
  std::uint8_t* bottom = image.data + static_cast<std::ptrdiff_t>(image.height - 1) * image.bytesPerRow;
  for (; top < bottom; top += image.bytesPerRow, bottom -= image.bytesPerRow) {
    std::memcpy(spare.get(), top, rowBytes);
    std::memcpy(top, bottom, rowBytes);
    std::memcpy(bottom, spare.get(), rowBytes);
  }
  return Status{};
}

void clearImage(ImageView image) {
  if (image.data == nullptr || image.height <= 0 || image.width <= 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(std::min(image.width * 4, image.bytesPerRow));
  if (image.bytesPerRow == image.width * 4) {
    std::memset(image.data, 0, rowBytes * static_cast<std::size_t>(image.height));
    return;
  }
  for (int row = 0; row < image.height; ++row) {
    std::memset(image.data + static_cast<std::ptrdiff_t>(row) * image.bytesPerRow, 0, rowBytes);
  }
}

}  // namespace zorvane
