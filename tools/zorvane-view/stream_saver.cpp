#include "zorvane-view/stream_saver.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "version.h"
#include "zorvane-client/annex_b.h"
#include "zorvane-client/child_process.h"

namespace zorvane::client {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr std::int64_t kLoneFrameMicroseconds = 33333;  // a stream of one frame: say 30 fps

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool endsWith(const std::string& text, const char* suffix) {
  std::size_t length = std::strlen(suffix);
  if (text.size() < length) return false;
  return std::equal(text.end() - static_cast<std::ptrdiff_t>(length), text.end(), suffix,
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

void appendLengthPrefixed(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& unit) {
  auto size = static_cast<std::uint32_t>(unit.size());
  out.push_back(static_cast<std::uint8_t>(size >> 24));
  out.push_back(static_cast<std::uint8_t>(size >> 16));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  out.push_back(static_cast<std::uint8_t>(size));
  out.insert(out.end(), unit.begin(), unit.end());
}

class AnnexBSaver final : public StreamSaver {
 public:
  explicit AnnexBSaver(int fd) : fd_(fd) {}
  ~AnnexBSaver() override {
    if (fd_ != STDOUT_FILENO) ::close(fd_);
  }

  bool write(const Packet& packet, double, std::string& error) override {
    bytes_.clear();
    if (!writer_.append(packet, bytes_)) {
      error = "malformed " + describePacket(packet);
      return false;
    }
    if (!writeFully(fd_, bytes_.data(), bytes_.size())) {
      error = std::string("write: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool finish(std::string&) override { return true; }

 private:
  int fd_;
  AnnexBWriter writer_;
  std::vector<std::uint8_t> bytes_;
};

struct MuxerFree {
  void operator()(AVFormatContext* muxer) const {
    if (muxer->pb) avio_closep(&muxer->pb);  // we opened it, so we close it
    avformat_free_context(muxer);
  }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// The muxer's header needs the picture size and parameter sets, so it is
// written when the first configuration packet comes; frames before it (there
// are none from a correct server) are refused.
class ContainerSaver final : public StreamSaver {
 public:
  ContainerSaver(std::unique_ptr<AVFormatContext, MuxerFree> muxer, std::unique_ptr<AVPacket, PacketFree> packet)
      : muxer_(std::move(muxer)), packet_(std::move(packet)) {}

  bool write(const Packet& packet, double receivedAt, std::string& error) override {
    if (packet.type == kConfigurationPacket) {
      auto configuration = parseConfiguration(packet.payload);
      if (!configuration) {
        error = "malformed " + describePacket(packet);
        return false;
      }
      if (!headerWritten_ && !writeHeader(*configuration, error)) return false;
      latest_ = std::move(*configuration);
      return true;
    }
    if (!headerWritten_) {
      error = "a frame came before any configuration packet";
      return false;
    }
    if (!splitLengthPrefixed(packet.payload)) {
      error = "malformed " + describePacket(packet);
      return false;
    }
    // The payload is already in the container's form (4-byte lengths). A
    // keyframe after a change of parameter sets carries the new ones in band.
    sample_.clear();
    if (packet.keyframe && latest_ && (latest_->sps != header_.sps || latest_->pps != header_.pps)) {
      appendLengthPrefixed(sample_, latest_->sps);
      appendLengthPrefixed(sample_, latest_->pps);
    }
    sample_.insert(sample_.end(), packet.payload.begin(), packet.payload.end());

    if (!origin_) origin_ = receivedAt;
    auto stamp = static_cast<std::int64_t>(std::llround((receivedAt - *origin_) * 1e6));
    // Time stamps must grow; two packets read in the same microsecond get
    // the next one.
    if (lastStamp_ && stamp <= *lastStamp_) stamp = *lastStamp_ + 1;
    lastStamp_ = stamp;

    // Each frame is written when the next one arrives and fixes its length,
    // so that the last one has a length too (an MP4 would drop it otherwise).
    if (held_ && !writeHeld(stamp - heldStamp_, error)) return false;
    AVStream* stream = muxer_->streams[0];
    av_packet_unref(packet_.get());
    if (int code = av_new_packet(packet_.get(), static_cast<int>(sample_.size())); code < 0) {
      error = "av_new_packet: " + avError(code);
      return false;
    }
    std::memcpy(packet_->data, sample_.data(), sample_.size());
    packet_->pts = packet_->dts = av_rescale_q(stamp, kMicroseconds, stream->time_base);
    if (packet.keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
    packet_->stream_index = 0;
    held_ = true;
    heldStamp_ = stamp;
    return true;
  }

  bool finish(std::string& error) override {
    if (!headerWritten_) return true;  // nothing came; an empty file says so
    // The last frame lasts as long as the one before it.
    if (held_ && !writeHeld(lastDuration_.value_or(kLoneFrameMicroseconds), error)) return false;
    if (int code = av_write_trailer(muxer_.get()); code < 0) {
      error = "finishing the file: " + avError(code);
      return false;
    }
    if (int code = avio_closep(&muxer_->pb); code < 0) {
      error = "closing the file: " + avError(code);
      return false;
    }
    return true;
  }

 private:
  bool writeHeld(std::int64_t durationMicroseconds, std::string& error) {
    held_ = false;
    lastDuration_ = durationMicroseconds;
    packet_->duration = av_rescale_q(durationMicroseconds, kMicroseconds, muxer_->streams[0]->time_base);
    if (int code = av_interleaved_write_frame(muxer_.get(), packet_.get()); code < 0) {
      error = "writing a frame: " + avError(code);
      return false;
    }
    return true;
  }

  bool writeHeader(const StreamConfiguration& configuration, std::string& error) {
    AVStream* stream = avformat_new_stream(muxer_.get(), nullptr);
    if (!stream) {
      error = "avformat_new_stream failed";
      return false;
    }
    std::vector<std::uint8_t> record = avcDecoderConfiguration(configuration);
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_H264;
    parameters->width = configuration.width;
    parameters->height = configuration.height;
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters->extradata) {
      error = "out of memory";
      return false;
    }
    std::memcpy(parameters->extradata, record.data(), record.size());
    parameters->extradata_size = static_cast<int>(record.size());
    stream->time_base = AVRational{1, 1000};
    av_dict_set(&muxer_->metadata, "encoder", (std::string("zorvane-view ") + kVersion).c_str(), 0);
    if (int code = avformat_write_header(muxer_.get(), nullptr); code < 0) {
      error = "writing the file header: " + avError(code);
      return false;
    }
    header_ = configuration;
    headerWritten_ = true;
    return true;
  }

  std::unique_ptr<AVFormatContext, MuxerFree> muxer_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  bool headerWritten_ = false;
  StreamConfiguration header_;                // the parameter sets in the file's header
  std::optional<StreamConfiguration> latest_;  // the ones the next keyframe goes with
  std::optional<double> origin_;
  std::optional<std::int64_t> lastStamp_;
  std::vector<std::uint8_t> sample_;
  bool held_ = false;  // packet_ holds a frame that waits for its length
  std::int64_t heldStamp_ = 0;
  std::optional<std::int64_t> lastDuration_;
};

}  // namespace

SaveFormat saveFormatForPath(const std::string& path) {
  if (endsWith(path, ".mkv")) return SaveFormat::kMatroska;
  if (endsWith(path, ".mp4") || endsWith(path, ".mov") || endsWith(path, ".m4v")) return SaveFormat::kMp4;
  return SaveFormat::kAnnexB;
}

std::vector<std::uint8_t> avcDecoderConfiguration(const StreamConfiguration& configuration) {
  const auto& sps = configuration.sps;
  const auto& pps = configuration.pps;
  // Profile, compatibility and level are SPS bytes 1 to 3; a shorter SPS is
  // no SPS, but the record still gets well-formed zeros.
  auto spsByte = [&](std::size_t at) -> std::uint8_t { return at < sps.size() ? sps[at] : 0; };
  std::vector<std::uint8_t> record = {1, spsByte(1), spsByte(2), spsByte(3), 0xFF /* 4-byte lengths */,
                                      0xE1 /* one SPS */};
  record.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(sps.size()));
  record.insert(record.end(), sps.begin(), sps.end());
  record.push_back(1);  // one PPS
  record.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(pps.size()));
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

std::unique_ptr<StreamSaver> openStreamSaver(const std::string& path, std::string& error) {
  SaveFormat format = saveFormatForPath(path);
  if (format == SaveFormat::kAnnexB) {
    int fd = path == "-" ? STDOUT_FILENO : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    return std::make_unique<AnnexBSaver>(fd);
  }
  AVFormatContext* raw = nullptr;
  const char* name = format == SaveFormat::kMatroska ? "matroska" : "mp4";
  if (int code = avformat_alloc_output_context2(&raw, nullptr, name, path.c_str()); code < 0 || !raw) {
    error = std::string("no ") + name + " muxer: " + avError(code);
    return nullptr;
  }
  std::unique_ptr<AVFormatContext, MuxerFree> muxer(raw);
  // "file:" keeps a name with a colon in it a file name, never a protocol.
  if (int code = avio_open(&muxer->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE); code < 0) {
    error = "cannot open " + path + ": " + avError(code);
    return nullptr;
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) {
    error = "out of memory";
    return nullptr;
  }
  return std::make_unique<ContainerSaver>(std::move(muxer), std::move(packet));
}

}  // namespace zorvane::client
