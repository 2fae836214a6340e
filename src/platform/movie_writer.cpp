#include "platform/movie_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvane {
namespace {

constexpr AVRational kMovieTimeBase{1, static_cast<int>(kMovieTimescale)};
// Large enough that a 1080p picture costs a write or two, small enough to
// stay out of the way of the encoder's memory.
constexpr int kIoBufferSize = 256 * 1024;
// An AVPacket's size is an int, padding included.
constexpr std::size_t kMaxSampleBytes = std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE;
constexpr std::uint8_t kNalTypeSps = 7;
constexpr std::uint8_t kNalTypePps = 8;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The last chance for a network or full file system to report a lost write.
  Status close() {
    int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR) return Status::fromErrno(errno);
    return Status{};
  }

 private:
  int fd_ = -1;
};

// What the I/O callbacks see: our descriptor and the errno of the write or
// seek that failed, which libavformat would otherwise fold into its own code.
struct FileSink {
  UniqueFd file;
  int lastError = 0;
};

int writeToSink(void* opaque, std::uint8_t* bytes, int size) {
  auto* sink = static_cast<FileSink*>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t written = ::write(sink->file.get(), bytes + done, static_cast<std::size_t>(size - done));
    if (written < 0 && errno == EINTR) continue;
    // With SIGXFSZ ignored, a file-size limit shows as EFBIG after a short
    // write; a full disk as ENOSPC. Both end the movie.
    if (written <= 0) {
      sink->lastError = written < 0 ? errno : EIO;
      return AVERROR(sink->lastError);
    }
    done += static_cast<int>(written);
  }
  return size;
}

// The mp4 muxer seeks back to patch box sizes, and asks for the size.
std::int64_t seekSink(void* opaque, std::int64_t offset, int whence) {
  auto* sink = static_cast<FileSink*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat info {};
    if (::fstat(sink->file.get(), &info) != 0) return AVERROR(errno);
    return info.st_size;
  }
  off_t position = ::lseek(sink->file.get(), offset, whence);
  if (position < 0) {
    sink->lastError = errno;
    return AVERROR(errno);
  }
  return position;
}

struct MuxerFree {
  void operator()(AVFormatContext* muxer) const { avformat_free_context(muxer); }
};
using Muxer = std::unique_ptr<AVFormatContext, MuxerFree>;

struct AvioFree {  // libavformat may replace the buffer, so free the one it holds now
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using Avio = std::unique_ptr<AVIOContext, AvioFree>;

struct AvFree {
  void operator()(std::uint8_t* bytes) const { av_free(bytes); }
};

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

struct DictionaryFree {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// Our own errno when the file refused bytes; otherwise libavformat's code if
// it is an errno, or ours for its private codes.
Status statusOf(const FileSink& sink, int result) {
  if (sink.lastError != 0) return Status::fromErrno(sink.lastError);
  if (result < 0 && result > -4096) return Status{result};
  return Status{status_code::kWriterFailed};
}

// Reads the start of an SPS: the avcC of the High profiles repeats its chroma
// format and bit depths.
class SpsReader {
 public:
  explicit SpsReader(const std::vector<std::uint8_t>& nal) {
    // Drop the emulation-prevention bytes (00 00 03) to get at the real bits.
    int zeros = 0;
    for (std::size_t i = 1; i < nal.size(); ++i) {
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(nal[i]);
    }
  }

  bool bit(std::uint32_t* value) {
    if (position_ >= rbsp_.size() * 8) return false;
    *value = (rbsp_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return true;
  }
  bool bits(int count, std::uint32_t* value) {
    *value = 0;
    for (int i = 0; i < count; ++i) {
      std::uint32_t one = 0;
      if (!bit(&one)) return false;
      *value = (*value << 1) | one;
    }
    return true;
  }
  bool exponentialGolomb(std::uint32_t* value) {
    int leadingZeros = 0;
    std::uint32_t one = 0;
    while (true) {
      if (!bit(&one)) return false;
      if (one) break;
      if (++leadingZeros > 31) return false;
    }
    std::uint32_t rest = 0;
    if (!bits(leadingZeros, &rest)) return false;
    *value = (1u << leadingZeros) - 1 + rest;
    return true;
  }

 private:
  std::vector<std::uint8_t> rbsp_;
  std::size_t position_ = 0;
};

struct ChromaInfo {
  std::uint32_t chromaFormat = 1;
  std::uint32_t lumaDepthMinus8 = 0;
  std::uint32_t chromaDepthMinus8 = 0;
};

std::optional<ChromaInfo> readChromaInfo(const std::vector<std::uint8_t>& sps) {
  SpsReader reader(sps);
  std::uint32_t profile = 0, constraints = 0, level = 0, id = 0;
  if (!reader.bits(8, &profile) || !reader.bits(8, &constraints) || !reader.bits(8, &level) ||
      !reader.exponentialGolomb(&id))
    return std::nullopt;
  ChromaInfo info;
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135: {
      if (!reader.exponentialGolomb(&info.chromaFormat) || info.chromaFormat > 3) return std::nullopt;
      std::uint32_t separatePlanes = 0;
      if (info.chromaFormat == 3 && !reader.bit(&separatePlanes)) return std::nullopt;
      if (!reader.exponentialGolomb(&info.lumaDepthMinus8) || !reader.exponentialGolomb(&info.chromaDepthMinus8) ||
          info.lumaDepthMinus8 > 6 || info.chromaDepthMinus8 > 6)
        return std::nullopt;
      break;
    }
    default:
      break;  // the others are 4:2:0 at 8 bits
  }
  return info;
}

void putBigEndian16(std::vector<std::uint8_t>* out, std::size_t value) {
  out->push_back(static_cast<std::uint8_t>(value >> 8));
  out->push_back(static_cast<std::uint8_t>(value));
}

// AVCDecoderConfigurationRecord (ISO/IEC 14496-15, 5.3.3.1). Given one, the
// mp4 muxer stores it as it is and leaves the samples alone.
Result<std::vector<std::uint8_t>> buildAvcC(const FormatDescription& format) {
  std::vector<const std::vector<std::uint8_t>*> spsList, ppsList;
  for (const auto& set : format.parameterSets) {
    if (set.empty() || set.size() > 0xffff) return Status{-EINVAL};
    std::uint8_t type = set[0] & 0x1f;
    if (type == kNalTypeSps) {
      spsList.push_back(&set);
    } else if (type == kNalTypePps) {
      ppsList.push_back(&set);
    } else {
      return Status{-EINVAL};
    }
  }
  // 5 bits count the SPSs; a picture needs at least one of each.
  if (spsList.empty() || spsList.size() > 31 || ppsList.empty() || ppsList.size() > 255) return Status{-EINVAL};
  const std::vector<std::uint8_t>& sps = *spsList.front();
  if (sps.size() < 4) return Status{-EINVAL};
  // The record can say 1, 2 or 4; samples keep whatever prefix they came with.
  if (format.nalLengthSize != 1 && format.nalLengthSize != 2 && format.nalLengthSize != 4) return Status{-EINVAL};
  auto chroma = readChromaInfo(sps);
  if (!chroma) return Status{-EINVAL};

  std::uint8_t profile = sps[1];
  std::vector<std::uint8_t> record{1, profile, sps[2], sps[3],
                                   static_cast<std::uint8_t>(0xfc | (format.nalLengthSize - 1)),
                                   static_cast<std::uint8_t>(0xe0 | spsList.size())};
  for (const auto* set : spsList) {
    putBigEndian16(&record, set->size());
    record.insert(record.end(), set->begin(), set->end());
  }
  record.push_back(static_cast<std::uint8_t>(ppsList.size()));
  for (const auto* set : ppsList) {
    putBigEndian16(&record, set->size());
    record.insert(record.end(), set->begin(), set->end());
  }
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    record.push_back(static_cast<std::uint8_t>(0xfc | chroma->chromaFormat));
    record.push_back(static_cast<std::uint8_t>(0xf8 | chroma->lumaDepthMinus8));
    record.push_back(static_cast<std::uint8_t>(0xf8 | chroma->chromaDepthMinus8));
    record.push_back(0);  // no SPS extensions
  }
  return record;
}

// Removes the file create() made when a later step fails, but only if the
// name still leads to that very file.
void removeCreated(const std::string& path, int fd) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return;
  if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) ::unlink(path.c_str());
}

}  // namespace

struct MovieWriter::Impl {
  struct HeldSample {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::int64_t pts = 0;
    std::int64_t duration = 0;
    bool keyframe = false;
  };

  // Declaration order is teardown order, bottom-up: the muxer uses io, which
  // writes into the sink's descriptor.
  std::unique_ptr<FileSink> sink;
  Avio io;
  Muxer muxer;
  AVStream* stream = nullptr;  // owned by muxer
  AVRational timeBase = kMovieTimeBase;
  std::vector<std::vector<std::uint8_t>> parameterSets;
  // The newest samples, oldest first, not yet given to the muxer: the end
  // time may still remove them or cut the last one short, and the mp4 muxer
  // takes the last sample's duration from its packet. They share the
  // encoder's bytes, so holding them copies nothing.
  std::deque<HeldSample> held;
  std::size_t heldBytes = 0;
  std::int64_t lastPts = -1;
  std::int64_t lastDuration = 1;
  // Samples given to the muxer, and where the last of them ends.
  std::int64_t muxedCount = 0;
  std::int64_t muxedEnd = 0;
  bool ended = false;
  bool writing = true;

  Status fail(Status status) {
    writing = false;
    held.clear();
    heldBytes = 0;
    return status;
  }

  Status writePacket(const HeldSample& sample) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    // Allocation failure is not something a take can recover from.
    if (!packet) std::abort();
    if (av_new_packet(packet.get(), static_cast<int>(sample.data->size())) < 0) std::abort();
    std::memcpy(packet->data, sample.data->data(), sample.data->size());
    packet->pts = av_rescale_q(sample.pts, kMovieTimeBase, timeBase);
    packet->dts = packet->pts;  // no reordering: decode order is presentation order
    packet->duration = av_rescale_q(sample.duration, kMovieTimeBase, timeBase);
    packet->flags = sample.keyframe ? AV_PKT_FLAG_KEY : 0;
    packet->stream_index = stream->index;
    int result = av_interleaved_write_frame(muxer.get(), packet.get());
    if (result < 0 || io->error < 0) return statusOf(*sink, result < 0 ? result : io->error);
    ++muxedCount;
    muxedEnd = sample.pts + sample.duration;
    return Status{};
  }

  // Hands the oldest held sample to the muxer. Its successor fixes how long
  // it lasts, so the track has no gap and no overlap where it was cut off.
  Status writeOldest() {
    HeldSample oldest = std::move(held.front());
    held.pop_front();
    heldBytes -= oldest.data->size();
    if (!held.empty()) oldest.duration = held.front().pts - oldest.pts;
    return writePacket(oldest);
  }

  // The newest sample always stays, as only finish() knows where it ends.
  Status writeBeyondWindow() {
    while (held.size() > 1 && (held.front().pts < held.back().pts - kMovieTrimWindow || heldBytes > kMovieTrimBytes)) {
      Status written = writeOldest();
      if (!written.ok()) return written;
    }
    return Status{};
  }

  void trimTo(std::int64_t endTime) {
    // A movie needs one sample: the first is kept even if it starts at or
    // after the end, and then lasts one tick.
    while (!held.empty() && held.back().pts >= endTime && (held.size() > 1 || muxedCount > 0)) {
      heldBytes -= held.back().data->size();
      held.pop_back();
    }
    if (!held.empty()) held.back().duration = std::max<std::int64_t>(endTime - held.back().pts, 1);
  }

  std::int64_t end() const {
    if (held.empty()) return muxedEnd;
    return held.back().pts + held.back().duration;
  }
};

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(const std::string& path, const FormatDescription& format) {
  if (format.width <= 0 || format.height <= 0) return Status{-EINVAL};
  auto avcC = buildAvcC(format);
  if (!avcC.ok()) return avcC.status();

  auto sink = std::make_unique<FileSink>();
  // O_EXCL with O_CREAT also refuses a symbolic link at path, dangling or not.
  sink->file = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (sink->file.get() < 0) return Status::fromErrno(errno);

  auto failAfterCreate = [&](Status status) -> Result<std::unique_ptr<MovieWriter>> {
    removeCreated(path, sink->file.get());
    return status;
  };

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return failAfterCreate(Status{-ENOMEM});
  std::unique_ptr<std::uint8_t, AvFree> ownedBuffer(buffer);
  Avio io(avio_alloc_context(buffer, kIoBufferSize, 1, sink.get(), nullptr, writeToSink, seekSink));
  if (!io) return failAfterCreate(Status{-ENOMEM});
  ownedBuffer.release();  // io holds it now

  AVFormatContext* rawMuxer = nullptr;
  if (avformat_alloc_output_context2(&rawMuxer, nullptr, "mp4", nullptr) < 0 || !rawMuxer)
    return failAfterCreate(Status{status_code::kWriterFailed});
  Muxer muxer(rawMuxer);
  muxer->pb = io.get();
  muxer->flags |= AVFMT_FLAG_CUSTOM_IO;

  AVStream* stream = avformat_new_stream(muxer.get(), nullptr);
  if (!stream) return failAfterCreate(Status{-ENOMEM});
  stream->time_base = kMovieTimeBase;
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = AV_CODEC_ID_H264;
  parameters->codec_tag = 0;  // the muxer picks avc1
  parameters->width = format.width;
  parameters->height = format.height;
  parameters->format = AV_PIX_FMT_YUV420P;
  const std::vector<std::uint8_t>& record = avcC.value();
  parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!parameters->extradata) return failAfterCreate(Status{-ENOMEM});
  std::memcpy(parameters->extradata, record.data(), record.size());
  parameters->extradata_size = static_cast<int>(record.size());

  // The movie's own clock at our time scale too, so that the edit list ends
  // exactly where the track does instead of at the nearest millisecond.
  AVDictionary* rawOptions = nullptr;
  av_dict_set_int(&rawOptions, "movie_timescale", kMovieTimescale, 0);
  av_dict_set_int(&rawOptions, "video_track_timescale", kMovieTimescale, 0);
  int result = avformat_write_header(muxer.get(), &rawOptions);
  std::unique_ptr<AVDictionary, DictionaryFree> leftOptions(rawOptions);
  if (result < 0 || io->error < 0) return failAfterCreate(statusOf(*sink, result < 0 ? result : io->error));
  // Any option left over is one this libavformat does not know.
  if (av_dict_count(leftOptions.get()) != 0) return failAfterCreate(Status{status_code::kWriterFailed});

  auto impl = std::make_unique<Impl>();
  // The muxer may have chosen another time base; packets are rescaled into it.
  impl->timeBase = stream->time_base;
  impl->stream = stream;
  impl->parameterSets = format.parameterSets;
  impl->sink = std::move(sink);
  impl->io = std::move(io);
  impl->muxer = std::move(muxer);
  return std::make_unique<MovieWriter>(std::move(impl));
}

MovieWriter::MovieWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MovieWriter::~MovieWriter() = default;

bool MovieWriter::isWriting() const { return impl_->writing; }

// Appends only reach memory or a buffered write, so there is no backlog to
// wait for.
bool MovieWriter::isReadyForMoreMediaData() const { return impl_->writing && !impl_->ended; }

Status MovieWriter::append(const EncodedSample& sample, std::int64_t pts, std::int64_t duration) {
  Impl& impl = *impl_;
  if (!impl.writing || impl.ended) return Status{status_code::kWriterNotWriting};
  if (!sample.dataReady() || sample.data->empty() || sample.data->size() > kMaxSampleBytes || pts < 0 ||
      duration <= 0)
    return impl.fail(Status{-EINVAL});
  // Pictures of another stream would not decode with this file's avcC.
  if (sample.format && sample.format->parameterSets != impl.parameterSets) return impl.fail(Status{-EINVAL});
  // mp4 needs strictly increasing decode times. A frame stamped no later than
  // the one before starts where that one was asked to end, so the earlier
  // frame keeps the time on screen it was given.
  if (pts <= impl.lastPts) pts = impl.lastPts + impl.lastDuration;
  impl.lastPts = pts;
  impl.lastDuration = duration;

  impl.held.push_back(Impl::HeldSample{sample.data, pts, duration, sample.keyframe});
  impl.heldBytes += sample.data->size();
  Status written = impl.writeBeyondWindow();
  if (!written.ok()) return impl.fail(written);
  return Status{};
}

Status MovieWriter::endSession(std::int64_t endTime) {
  Impl& impl = *impl_;
  if (!impl.writing) return Status{status_code::kWriterNotWriting};
  impl.ended = true;
  impl.trimTo(endTime);
  return Status{};
}

Status MovieWriter::finish(std::int64_t endTime) {
  Impl& impl = *impl_;
  Status ended = endSession(endTime);
  if (!ended.ok()) return ended;
  while (!impl.held.empty()) {
    Status written = impl.writeOldest();
    if (!written.ok()) return impl.fail(written);
  }
  int result = av_write_trailer(impl.muxer.get());
  if (result < 0 || impl.io->error < 0) return impl.fail(statusOf(*impl.sink, result < 0 ? result : impl.io->error));
  if (::fsync(impl.sink->file.get()) != 0) return impl.fail(Status::fromErrno(errno));
  Status closed = impl.sink->file.close();
  impl.writing = false;
  return closed;
}

std::int64_t MovieWriter::sampleCount() const {
  return impl_->muxedCount + static_cast<std::int64_t>(impl_->held.size());
}

std::int64_t MovieWriter::finishedDuration() const { return impl_->end(); }

void MovieWriter::cancel() {
  Impl& impl = *impl_;
  impl.writing = false;
  impl.held.clear();
  impl.heldBytes = 0;
  // No trailer: the file is half a movie, and the caller removes it.
  impl.muxer.reset();
  impl.io.reset();
  impl.sink->file.reset();
}

}  // namespace zorvane
