/*
 * Turns H.264 bytes into I420 and RGB pictures through libavcodec. Both entry points open a
 * Decoder, feed it one access unit at a time, then flush it; they differ in where the units come
 * from. Length-prefixed samples are rewritten with start codes, while a raw byte stream is cut up
 * by FFmpeg's parser. The first error ends the run with ok still false, and the pictures decoded
 * before it stay in the output.
 */
#include "support/h264_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace zorvane::test {

namespace {

struct CodecContextFree {
  // FFmpeg's free functions take the address of a pointer so that they can null it; here that is
  // the deleter's own parameter.
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ParserClose {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

std::string describeError(const char* what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return std::string(what) + ": " + text;
}

std::uint8_t clampByte(double value) {
  // Adding 0.5 makes the truncating cast round to nearest, and clamping comes first because
  // casting an out-of-range double is undefined. So 99.6 gives 100, -3.2 gives 0 and 278.2 gives
  // 255.
  return static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
}

DecodedFrame copyFrame(const AVFrame& frame) {
  DecodedFrame out;
  out.width = frame.width;
  out.height = frame.height;
  out.keyframe = frame.key_frame != 0;
  // FFmpeg's AVColorSpace values are the H.264 matrix_coefficients codes.
  out.matrixCoefficients = static_cast<int>(frame.colorspace);
  out.fullRange = frame.color_range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P;
  // Rounding up keeps the chroma sample of an odd last column or row: a width of 5 needs 3 chroma
  // columns.
  const int chromaWidth = (frame.width + 1) / 2;
  const int chromaHeight = (frame.height + 1) / 2;
  out.y.resize(static_cast<std::size_t>(frame.width) * frame.height);
  out.u.resize(static_cast<std::size_t>(chromaWidth) * chromaHeight);
  out.v.resize(out.u.size());
  for (int row = 0; row < frame.height; ++row) {
    // Rows are copied one by one because linesize may be larger than the width; the padding must
    // not reach the packed planes.
    std::memcpy(&out.y[static_cast<std::size_t>(row) * frame.width], frame.data[0] + row * frame.linesize[0],
                frame.width);
  }
  for (int row = 0; row < chromaHeight; ++row) {
    std::memcpy(&out.u[static_cast<std::size_t>(row) * chromaWidth], frame.data[1] + row * frame.linesize[1],
                chromaWidth);
    std::memcpy(&out.v[static_cast<std::size_t>(row) * chromaWidth], frame.data[2] + row * frame.linesize[2],
                chromaWidth);
  }
  out.rgb.resize(static_cast<std::size_t>(frame.width) * frame.height * 3);
  for (int row = 0; row < frame.height; ++row) {
    for (int column = 0; column < frame.width; ++column) {
      // Each chroma sample serves a 2 x 2 block of pixels: row 3, column 5 reads chroma row 1,
      // column 2.
      const std::size_t chroma = static_cast<std::size_t>(row / 2) * chromaWidth + column / 2;
      // Limited-range luma runs from 16 to 235, and 1.164 stretches it to 0 to 255: 16 gives 0,
      // and 235 gives 254.9, which rounds to 255. The same constants apply whatever
      // matrixCoefficients and fullRange say, so rgb is only meaningful for BT.601 limited-range
      // streams.
      const double y = 1.164 * (out.y[static_cast<std::size_t>(row) * frame.width + column] - 16);
      const double u = out.u[chroma] - 128.0;
      const double v = out.v[chroma] - 128.0;
      std::uint8_t* pixel = &out.rgb[(static_cast<std::size_t>(row) * frame.width + column) * 3];
      pixel[0] = clampByte(y + 1.596 * v);
      pixel[1] = clampByte(y - 0.392 * u - 0.813 * v);
      pixel[2] = clampByte(y + 2.017 * u);
    }
  }
  return out;
}

// Owns one libavcodec context with a frame and a packet that are reused across calls. open() must
// succeed before send(), and after a flush no more data can be sent.
class Decoder {
 public:
  bool open(std::string* error) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
      *error = "no H.264 decoder in libavcodec";
      return false;
    }
    context_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!context_ || !frame_ || !packet_) {
      *error = "out of memory";
      return false;
    }
    // One thread: frames come back from the packet that completes them.
    context_->thread_count = 1;
    // Report broken streams instead of concealing them.
    context_->err_recognition = AV_EF_EXPLODE;
    if (int result = avcodec_open2(context_.get(), codec, nullptr); result < 0) {
      *error = describeError("avcodec_open2", result);
      return false;
    }
    return true;
  }

  AVCodecContext* context() { return context_.get(); }

  // data == nullptr flushes.
  bool send(const std::uint8_t* data, std::size_t size, DecodeOutput& output) {
    AVPacket* packet = nullptr;
    if (data) {
      // Drops the previous call's buffer before a new one is allocated. av_new_packet also adds
      // the zeroed padding that decoders may read past the data, which the caller's vector does
      // not promise.
      av_packet_unref(packet_.get());
      if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) {
        output.error = "out of memory";
        return false;
      }
      std::memcpy(packet_->data, data, size);
      packet = packet_.get();
    }
    if (int result = avcodec_send_packet(context_.get(), packet); result < 0) {
      output.error = describeError("avcodec_send_packet", result);
      return false;
    }
    // One packet may complete no picture or several, so the loop drains the decoder until it wants
    // more input (EAGAIN) or has been flushed dry (EOF). Draining fully here also means the next
    // packet is not refused for lack of room.
    for (;;) {
      const int result = avcodec_receive_frame(context_.get(), frame_.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
      if (result < 0) {
        output.error = describeError("avcodec_receive_frame", result);
        return false;
      }
      const auto format = static_cast<AVPixelFormat>(frame_->format);
      // copyFrame assumes 8-bit planes with chroma halved both ways. These two formats share that
      // layout and differ only in range; another one would be misread.
      if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        output.error = std::string("unexpected pixel format ") + std::to_string(frame_->format);
        return false;
      }
      output.frames.push_back(copyFrame(*frame_));
      av_frame_unref(frame_.get());
    }
  }

 private:
  std::unique_ptr<AVCodecContext, CodecContextFree> context_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
};

void appendNal(std::vector<std::uint8_t>& stream, const std::uint8_t* nal, std::size_t size) {
  stream.insert(stream.end(), std::begin(kStartCode), std::end(kStartCode));
  stream.insert(stream.end(), nal, nal + size);
}

// Calls `visit(nal, length)` for each NAL unit of a sample of 4-byte
// big-endian lengths; false as soon as the lengths do not add up.
template <class Visit>
bool forEachLengthPrefixedNal(const std::vector<std::uint8_t>& sample, Visit visit) {
  std::size_t offset = 0;
  while (offset < sample.size()) {
    // offset never exceeds the size, so subtracting cannot wrap, whereas adding a large length to
    // offset could on a 32-bit size_t.
    if (sample.size() - offset < 4) return false;
    // The bytes 00 00 01 02 give 258. The casts widen before shifting, since a top byte of 0x80 or
    // more shifted by 24 would not fit an int.
    const std::size_t length = (std::size_t{sample[offset]} << 24) | (std::size_t{sample[offset + 1]} << 16) |
                               (std::size_t{sample[offset + 2]} << 8) | sample[offset + 3];
    offset += 4;
    // Refusing a zero length guarantees visitors at least the header byte, which
    // nalTypesOfLengthPrefixed reads unchecked.
    if (length == 0 || length > sample.size() - offset) return false;
    visit(sample.data() + offset, length);
    offset += length;
  }
  return true;
}

}  // namespace

std::uint8_t DecodedFrame::lumaAt(int column, int line) const {
  // Coordinates are not range-checked; callers must stay inside the picture.
  return y[static_cast<std::size_t>(line) * width + column];
}

std::array<std::uint8_t, 3> DecodedFrame::rgbAt(int column, int line) const {
  const std::uint8_t* pixel = &rgb[(static_cast<std::size_t>(line) * width + column) * 3];
  return {pixel[0], pixel[1], pixel[2]};
}

std::array<double, 3> DecodedFrame::meanRgb(int left, int top, int w, int h) const {
  std::array<double, 3> sum{};
  for (int row = top; row < top + h; ++row) {
    for (int column = left; column < left + w; ++column) {
      const auto pixel = rgbAt(column, row);
      for (int channel = 0; channel < 3; ++channel) sum[channel] += pixel[channel];
    }
  }
  // An empty rectangle divides by 1 instead of 0 and so gives a mean of 0, 0, 0.
  const double count = std::max(1.0, static_cast<double>(w) * h);
  return {sum[0] / count, sum[1] / count, sum[2] / count};
}

std::vector<std::uint8_t> annexBFromLengthPrefixed(const std::vector<std::uint8_t>& sample) {
  std::vector<std::uint8_t> stream;
  const bool whole = forEachLengthPrefixedNal(
      sample, [&stream](const std::uint8_t* nal, std::size_t length) { appendNal(stream, nal, length); });
  // NAL units ahead of a bad length have already been appended by then, so the partial result is
  // thrown away.
  return whole ? stream : std::vector<std::uint8_t>{};
}

std::vector<int> nalTypesOfLengthPrefixed(const std::vector<std::uint8_t>& sample) {
  std::vector<int> types;
  const bool whole =
      forEachLengthPrefixedNal(sample, [&types](const std::uint8_t* nal, std::size_t) { types.push_back(nal[0] & 0x1f); });
  return whole ? types : std::vector<int>{};
}

DecodeOutput decodeLengthPrefixed(const std::vector<std::vector<std::uint8_t>>& samples,
                                  const std::vector<std::uint8_t>& sps, const std::vector<std::uint8_t>& pps) {
  DecodeOutput output;
  Decoder decoder;
  if (!decoder.open(&output.error)) return output;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::vector<std::uint8_t> packet;
    // The parameter sets ride in front of the first access unit, as a
    // stream client receives them before its first keyframe.
    if (i == 0) {
      appendNal(packet, sps.data(), sps.size());
      appendNal(packet, pps.data(), pps.size());
    }
    const auto unit = annexBFromLengthPrefixed(samples[i]);
    // A sample with no bytes also lands here: its lengths add up, but it holds no NAL unit to
    // send.
    if (unit.empty()) {
      output.error = "sample " + std::to_string(i) + " is not a sequence of length-prefixed NAL units";
      return output;
    }
    packet.insert(packet.end(), unit.begin(), unit.end());
    if (!decoder.send(packet.data(), packet.size(), output)) return output;
  }
  // The flush brings out pictures the decoder still holds; without it the last ones could be
  // missing from frames.
  if (!decoder.send(nullptr, 0, output)) return output;
  output.ok = true;
  return output;
}

DecodeOutput decodeAnnexB(const std::vector<std::uint8_t>& stream) {
  DecodeOutput output;
  Decoder decoder;
  if (!decoder.open(&output.error)) return output;
  std::unique_ptr<AVCodecParserContext, ParserClose> parser(av_parser_init(AV_CODEC_ID_H264));
  if (!parser) {
    output.error = "no H.264 parser in libavcodec";
    return output;
  }
  // The parser may read a little past its input, so it gets padded bytes.
  std::vector<std::uint8_t> padded(stream);
  // Only the copy grows. left still counts the real bytes, so the zero padding is not parsed as
  // stream data.
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const std::uint8_t* data = padded.data();
  std::size_t left = stream.size();
  for (;;) {
    std::uint8_t* unit = nullptr;
    int unitSize = 0;
    // The parser returns how many bytes it consumed and sets unitSize only once it has a whole
    // access unit, so a call may consume input without yielding a unit.
    const int used = av_parser_parse2(parser.get(), decoder.context(), &unit, &unitSize, data,
                                      static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) {
      output.error = describeError("av_parser_parse2", used);
      return output;
    }
    data += used;
    left -= static_cast<std::size_t>(used);
    if (unitSize > 0 && !decoder.send(unit, static_cast<std::size_t>(unitSize), output)) return output;
    // An empty input tells the parser to hand over what it still holds.
    if (left == 0 && unitSize == 0 && used == 0) break;
  }
  if (!decoder.send(nullptr, 0, output)) return output;
  output.ok = true;
  return output;
}

}  // namespace zorvane::test
