#include "platform/compression_session.h"

#include "platform/sps_timing.h"
#include "platform/take_levels.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdint.h>  // x264.h uses the fixed-width types without including it

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libyuv.h>
#include <x264.h>

namespace zorvane {

namespace {

// ---------------------------------------------------------------------------
// The x264 settings of the two kinds of session. Rate, key-frame interval and
// bit rate come from SessionProperties; what is x264's own is here, chosen by
// measurement with a noisy 1080p camera-like source (x264 0.164, 2.0 GHz
// Xeon, one CPU, median per picture):
//
//   ultrafast, CAVLC, no 8x8 (Constrained Baseline)   1080x720 7.8 ms  1920x1080 20.0 ms
//   ultrafast, CAVLC, 8x8, deblocking (High)           1080x720 7.3 ms  1920x1080 20.2 ms
//   ultrafast, CABAC, 8x8, deblocking (High)          1080x720 10.9 ms  1920x1080 26.2 ms
//   superfast (High)                                   1080x720 19.8 ms  1920x1080 39.1 ms
//   ultrafast, 640x360 stream                           2.1 ms
//
// With the stream beside a take on 2 CPUs, only the CAVLC variants leave
// room for a 1080 x 720 take at 60 or a 1920 x 1080 take at 30 beside the
// conversions of the frame.

struct KindSettings {
  const char* preset;
  const char* profile;  // for x264_param_apply_profile
  // ultrafast turns all three off. Without the 8x8 transform (or CABAC) x264
  // signals Constrained Baseline whatever profile it is asked for; the 8x8
  // transform alone makes the stream High at no measurable cost, where CABAC
  // would add a third.
  bool cabac;
  bool transform8x8;
  bool deblock;
  double vbvSeconds;  // the VBV buffer in seconds of the bit rate
};

// The stream: Baseline, as cheap as x264 goes.
constexpr KindSettings kStreamSettings{
    .preset = "ultrafast",
    .profile = "baseline",
    .cabac = false,
    .transform8x8 = false,
    .deblock = false,
    .vbvSeconds = 1.0,
};

// A take: High profile, with the in-loop filter back on for a file people
// keep (half a millisecond at 720p).
constexpr KindSettings kRecordingSettings{
    .preset = "ultrafast",
    .profile = "high",
    .cabac = false,
    .transform8x8 = true,
    .deblock = true,
    .vbvSeconds = 1.0,
};

// Sliced threads: x264 cuts each picture into one slice per thread and
// returns it whole from the same call. Left automatic it makes one slice per
// CPU (16 at 1080p on 16 CPUs), which was slower and far less steady than a
// few. Each thread sleeps and wakes every picture, so the 640 x 360 stream is
// fastest on the calling thread alone (2.1 ms against 2.4 ms with two); on 2
// CPUs three slices beat two for a take (1920 x 1080: 15.9 ms against 18.2 ms
// a picture, 1080 x 720: 8.2 against 8.4), as they share out better beside
// the stream's worker.
int threadsFor(int width, int height, int cores) {
  const long pixels = static_cast<long>(width) * height;
  if (cores <= 1 || pixels <= 640L * 360) return 1;
  if (pixels <= 1280L * 720) return std::min(cores + 1, 3);
  return std::min(cores + 1, 4);
}

}  // namespace

EncoderKindSettings encoderKindSettings(bool recording) {
  const KindSettings& kind = recording ? kRecordingSettings : kStreamSettings;
  return {kind.preset, kind.profile, kind.cabac, kind.transform8x8, kind.deblock, kind.vbvSeconds};
}

int encoderThreads(int width, int height, int cores) { return threadsFor(width, height, cores); }

namespace {

// Sessions never exceed 1920 x 1080; the bound keeps buffer arithmetic in int.
constexpr std::int32_t kMaximumSide = 8192;
constexpr int kMaximumFrameRate = 240;

// ---------------------------------------------------------------------------

struct X264Closer {
  void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using X264Encoder = std::unique_ptr<x264_t, X264Closer>;

// The CPUs this process may run on (taskset, cgroups), not the machine's.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int evenUp(int value) { return (value + 1) & ~1; }

// A take's encoder runs behind the stream: SCHED_BATCH and five steps of
// nice on the calling thread only (Linux keeps both per thread, and threads
// made from it inherit them). Where the system refuses, the take runs as
// before; it still keeps up, only the preview waits more beside it.
constexpr int kBackgroundNiceSteps = 5;

void lowerThreadPriority() {
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  sched_param parameters{};
  parameters.sched_priority = 0;
  (void)sched_setscheduler(static_cast<pid_t>(thread), SCHED_BATCH, &parameters);
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, thread);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, thread, std::min(19, nice + kBackgroundNiceSteps));
}

// The analysis of a take level: what x264's preset of that name sets that
// x264_encoder_reconfig may change while the take runs. Everything the
// movie's one avcC fixes (CABAC, the 8x8 transform, the profile) and the rate
// control stay as opened; references stay within those opened with.
void applyTakeLevel(x264_param_t& params, int level, int openedReferences) {
  x264_param_t preset;
  if (x264_param_default_preset(&preset, kTakeLevelPresets[std::clamp(level, 0, kTakeLevelCount - 1)],
                                "zerolatency") < 0) {
    return;
  }
  params.analyse.intra = preset.analyse.intra;
  params.analyse.inter = preset.analyse.inter;
  params.analyse.i_me_method = preset.analyse.i_me_method;
  params.analyse.i_me_range = preset.analyse.i_me_range;
  params.analyse.i_subpel_refine = preset.analyse.i_subpel_refine;
  params.analyse.i_trellis = preset.analyse.i_trellis;
  params.analyse.b_psy = preset.analyse.b_psy;
  params.analyse.f_psy_rd = preset.analyse.f_psy_rd;
  params.analyse.f_psy_trellis = preset.analyse.f_psy_trellis;
  params.analyse.b_mixed_references = preset.analyse.b_mixed_references;
  params.analyse.b_fast_pskip = preset.analyse.b_fast_pskip;
  params.analyse.b_dct_decimate = preset.analyse.b_dct_decimate;
  params.i_frame_reference = std::min(preset.i_frame_reference, openedReferences);
  // ultrafast's preset turns the 8x8 transform off; the take's High
  // profile keeps it from the first picture.
  params.analyse.b_transform_8x8 = 1;
}

int referencesOf(int level) {
  x264_param_t preset;
  if (x264_param_default_preset(&preset, kTakeLevelPresets[std::clamp(level, 0, kTakeLevelCount - 1)],
                                "zerolatency") < 0) {
    return 1;
  }
  return preset.i_frame_reference;
}

struct Job {
  std::shared_ptr<PixelBuffer> buffer;
  std::int64_t ptsValue = 0;
  std::int32_t timescale = 0;
  bool forceKeyFrame = false;
  CompressionSession::OutputHandler handler;
  CompressionSession::Fill fill;
};

// Everything the worker thread touches. The thread holds it too, so a session
// dropped from its own output handler (on this thread) stays whole until the
// loop has ended.
struct Worker {
  X264Encoder encoder;
  std::shared_ptr<const FormatDescription> format;
  int width = 0;        // the session's size, of its pixel buffers
  int height = 0;
  int codedWidth = 0;   // 4:2:0 needs even sides: an odd size repeats its last column/row
  int codedHeight = 0;
  // The I420 picture x264 reads, rows aligned for the resampler that may
  // write it.
  std::unique_ptr<std::uint8_t[], void (*)(void*)> planes{nullptr, std::free};
  int lumaStride = 0;
  int chromaStride = 0;
  std::int64_t nextPts = 0;          // x264's own clock: one tick per picture
  // A take's analysis level, stepped by its encode times (from 4 CPUs up).
  TakeLevelPlan levels;
  std::unique_ptr<LevelGovernor> governor;
  int openedReferences = 1;
  int framesAtLevel[kTakeLevelCount] = {};
  void reconfigure(int level);
  void reportLevels() const;

  std::mutex mutex;
  std::condition_variable wake;  // a job or stop arrived
  std::condition_variable idle;  // the queue ran empty
  std::deque<Job> queue;         // guarded by mutex
  bool busy = false;             // guarded by mutex: a job is outside the queue, not done
  bool stopping = false;         // guarded by mutex

  void run();
  void encodeOne(Job& job);
};

void Worker::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    if (stopping) return;
    Job job = std::move(queue.front());
    queue.pop_front();
    busy = true;
    lock.unlock();
    try {
      encodeOne(job);
    } catch (const std::exception& error) {
      // Out of memory on this thread: the frame fails, as an encode error
      // does, and its owner decides (a take fails, the stream ends).
      try {
        if (job.handler) job.handler(exceptionStatus(error), 0, nullptr);
      } catch (...) {
      }
    }
    // The buffer goes back to its pool and the handler's captures die here,
    // before completeFrames() can see the session idle.
    job = Job{};
    lock.lock();
    busy = false;
    if (queue.empty()) idle.notify_all();
  }
}

void Worker::encodeOne(Job& job) {
  auto finish = [&job](Status status, std::uint32_t flags, std::shared_ptr<const EncodedSample> sample) {
    if (job.handler) job.handler(status, flags, std::move(sample));
  };

  std::uint8_t* luma = planes.get();
  std::uint8_t* blue = luma + static_cast<std::size_t>(lumaStride) * codedHeight;
  std::uint8_t* red = blue + static_cast<std::size_t>(chromaStride) * (codedHeight / 2);
  if (job.fill) {
    const PlanarView picture{{luma, blue, red}, {lumaStride, chromaStride, chromaStride}, codedWidth, codedHeight};
    if (Status filled = job.fill(picture); !filled.ok()) {
      finish(filled, 0, nullptr);
      return;
    }
  } else {
    // libyuv's "ARGB" is B,G,R,A in memory, the pixel buffers' order. Its
    // conversion is BT.601 with limited range, which the VUI states.
    if (libyuv::ARGBToI420(job.buffer->baseAddress(), job.buffer->bytesPerRow(), luma, lumaStride, blue,
                           chromaStride, red, chromaStride, width, height) != 0) {
      finish(Status{status_code::kConversionFailed}, 0, nullptr);
      return;
    }
    if (codedWidth != width) {
      for (int row = 0; row < height; ++row) luma[row * lumaStride + width] = luma[row * lumaStride + width - 1];
    }
    if (codedHeight != height) {
      std::memcpy(luma + height * lumaStride, luma + (height - 1) * lumaStride, codedWidth);
    }
  }

  x264_picture_t picture;
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_I420;
  picture.img.i_plane = 3;
  picture.img.plane[0] = luma;
  picture.img.plane[1] = blue;
  picture.img.plane[2] = red;
  picture.img.i_stride[0] = lumaStride;
  picture.img.i_stride[1] = chromaStride;
  picture.img.i_stride[2] = chromaStride;
  picture.i_type = job.forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  picture.i_pts = nextPts++;

  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  x264_picture_t output;
  const auto started = std::chrono::steady_clock::now();
  const int frameSize = x264_encoder_encode(encoder.get(), &nals, &nalCount, &picture, &output);
  if (governor) {
    const double spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ++framesAtLevel[governor->level()];
    const int before = governor->level();
    if (const int next = governor->observe(spent); next != before) reconfigure(next);
  }
  if (frameSize < 0) {
    finish(Status{status_code::kEncodeFailed}, 0, nullptr);
    return;
  }
  if (frameSize == 0 || nalCount == 0) {
    finish(Status{}, kEncodeInfoFrameDropped, nullptr);
    return;
  }
  // With b_annexb off every NAL already sits after its 4-byte big-endian
  // length, and x264 lays a picture's NALs out back to back. They live only
  // until the next encode call, so the sample gets its own copy.
  auto sample = std::make_shared<EncodedSample>();
  sample->data = std::make_shared<const std::vector<std::uint8_t>>(nals[0].p_payload,
                                                                    nals[0].p_payload + frameSize);
  sample->format = format;
  sample->presentationValue = job.ptsValue;
  sample->timescale = job.timescale;
  sample->keyframe = output.i_type == X264_TYPE_IDR;
  finish(Status{}, 0, std::move(sample));
}

void Worker::reconfigure(int level) {
  x264_param_t params;
  x264_encoder_parameters(encoder.get(), &params);
  applyTakeLevel(params, level, openedReferences);
  // A refusal leaves the level it had: the take goes on as it was.
  (void)x264_encoder_reconfig(encoder.get(), &params);
}

// For the bench, when asked through the environment: the levels a take ran
// at. The event lines stay what they are.
void Worker::reportLevels() const {
  if (!governor || std::getenv("ZORVANE_TAKE_LEVEL_LOG") == nullptr) return;
  std::string line = "take levels: start " + std::string(kTakeLevelPresets[levels.start]) + ", end " +
                     kTakeLevelPresets[governor->level()] + ", " + std::to_string(governor->changes()) +
                     " changes, frames";
  for (int level = 0; level < kTakeLevelCount; ++level) {
    if (framesAtLevel[level]) line += std::string(" ") + kTakeLevelPresets[level] + ":" + std::to_string(framesAtLevel[level]);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// SPS and PPS as raw NAL units: x264 gives them after their 4-byte lengths.
// x264 stamps every SPS with a fixed frame rate at the rate it was opened
// with; a take's pictures are spaced by their capture times, so its SPS keeps
// the tick but drops the claim (a player would otherwise show a 30 fps take
// as 60). The stream's stays as its clients know it.
Result<std::shared_ptr<const FormatDescription>> describe(x264_t* encoder, int width, int height,
                                                          bool variableRate) {
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  if (x264_encoder_headers(encoder, &nals, &nalCount) < 0) return Status{status_code::kEncoderOpen};
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  for (int i = 0; i < nalCount; ++i) {
    if (nals[i].i_payload <= 4) continue;
    std::vector<std::uint8_t> unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) sps = std::move(unit);
    if (nals[i].i_type == NAL_PPS) pps = std::move(unit);
  }
  if (sps.empty() || pps.empty()) return Status{status_code::kEncoderOpen};
  if (variableRate) {
    auto rewritten = withoutFixedFrameRate(sps);
    if (!rewritten) return Status{status_code::kEncoderOpen};
    sps = std::move(*rewritten);
  }
  auto format = std::make_shared<FormatDescription>();
  format->width = width;
  format->height = height;
  format->parameterSets = {std::move(sps), std::move(pps)};
  format->nalLengthSize = 4;
  return std::shared_ptr<const FormatDescription>(std::move(format));
}

}  // namespace

struct CompressionSession::Impl {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::shared_ptr<PixelBufferPool> pool;
  x264_param_t params{};  // defaults until setProperties succeeds
  bool configured = false;
  bool background = false;  // a take's session: its threads yield to the stream's
  TakeLevelPlan levels;     // a take's analysis levels
  bool invalidated = false;
  std::shared_ptr<Worker> worker;  // made by prepareToEncodeFrames
  std::thread thread;
};

CompressionSession::CompressionSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CompressionSession::~CompressionSession() { invalidate(); }

Result<std::shared_ptr<CompressionSession>> CompressionSession::create(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0 || width > kMaximumSide || height > kMaximumSide) {
    return Status{status_code::kEncoderParameters};
  }
  auto impl = std::make_unique<Impl>();
  if (x264_param_default_preset(&impl->params, kStreamSettings.preset, "zerolatency") < 0) {
    return Status{status_code::kEncoderParameters};
  }
  impl->width = width;
  impl->height = height;
  impl->pool = PixelBufferPool::create(width, height);
  return std::make_shared<CompressionSession>(std::move(impl));
}

Status CompressionSession::setProperties(const SessionProperties& properties) {
  if (impl_->invalidated) return Status{status_code::kEncoderInvalidated};
  // x264 cannot change these once open, and nothing here asks it to.
  if (impl_->worker) return Status{status_code::kEncoderParameters};
  // Reordering would hold pictures back, and every picture must come out
  // before the next one is admitted.
  if (properties.allowFrameReordering) return Status{status_code::kEncoderParameters};
  const int rate = properties.expectedFrameRate;
  if (rate <= 0 || rate > kMaximumFrameRate || properties.averageBitRate < 1000 ||
      properties.maxKeyFrameInterval <= 0) {
    return Status{status_code::kEncoderParameters};
  }
  int keyInterval = properties.maxKeyFrameInterval;
  if (properties.maxKeyFrameIntervalDuration > 0) {
    const double framesInDuration = std::floor(properties.maxKeyFrameIntervalDuration * rate);
    keyInterval = static_cast<int>(std::clamp(framesInDuration, 1.0, static_cast<double>(keyInterval)));
  }
  const KindSettings& kind =
      properties.profile == EncoderProfile::kHigh ? kRecordingSettings : kStreamSettings;

  x264_param_t params;
  // zerolatency: no B-frames, no lookahead, sliced threads, so each encode
  // call returns its own picture.
  if (x264_param_default_preset(&params, kind.preset, "zerolatency") < 0) {
    return Status{status_code::kEncoderParameters};
  }
  // The process reports only through its event lines; x264's failures come
  // back as statuses.
  params.i_log_level = X264_LOG_NONE;
  params.i_csp = X264_CSP_I420;
  params.i_width = evenUp(impl_->width);
  params.i_height = evenUp(impl_->height);
  params.i_threads = threadsFor(impl_->width, impl_->height, usableCores());
  params.b_sliced_threads = 1;  // frame threads would hold threads - 1 pictures back
  params.i_sync_lookahead = 0;
  params.i_bframe = 0;
  params.rc.i_lookahead = 0;
  params.rc.b_mb_tree = 0;
  params.b_vfr_input = 0;  // rate control counts pictures at i_fps, not time stamps
  params.i_fps_num = static_cast<std::uint32_t>(rate);
  params.i_fps_den = 1;
  params.i_timebase_num = 1;
  params.i_timebase_den = static_cast<std::uint32_t>(rate);
  params.i_keyint_max = keyInterval;
  // Only scene cuts obey the minimum, and they are off; forced IDRs ignore it.
  params.i_keyint_min = keyInterval / 2 + 1;
  // Slower presets insert scene-cut IDRs; the cadence is the caller's.
  params.i_scenecut_threshold = 0;
  params.b_repeat_headers = 0;  // SPS and PPS travel in the format description
  params.b_annexb = 0;          // 4-byte big-endian lengths, as samples carry them
  params.b_cabac = kind.cabac ? 1 : 0;
  params.analyse.b_transform_8x8 = kind.transform8x8 ? 1 : 0;
  params.b_deblocking_filter = kind.deblock ? 1 : 0;
  TakeLevelPlan levels;
  if (properties.profile == EncoderProfile::kHigh) {
    levels = planTakeLevels(usableCores(), impl_->width, impl_->height, rate);
    if (properties.analysisLevel >= 0) {
      if (properties.analysisLevel >= kTakeLevelCount) return Status{status_code::kEncoderParameters};
      levels.adaptive = true;
      levels.start = levels.highest = properties.analysisLevel;
      levels.cabac = properties.analysisLevel > 0;
      levels.budgetMs = 1e9;  // never steps
    }
  }
  if (levels.adaptive) {
    // Opened with the references of the highest level it may reach and the
    // start level's analysis; CABAC and adaptive quantisation as the start
    // level has them, for the whole take.
    x264_param_t start;
    if (x264_param_default_preset(&start, kTakeLevelPresets[levels.start], "zerolatency") < 0) {
      return Status{status_code::kEncoderParameters};
    }
    params.b_cabac = levels.cabac ? 1 : 0;
    params.rc.i_aq_mode = start.rc.i_aq_mode;
    params.rc.f_aq_strength = start.rc.f_aq_strength;
    params.i_frame_reference = referencesOf(levels.highest);
    applyTakeLevel(params, levels.start, params.i_frame_reference);
    params.i_frame_reference = referencesOf(levels.highest);
  }
  const int kilobits = properties.averageBitRate / 1000;
  params.rc.i_rc_method = X264_RC_ABR;
  params.rc.i_bitrate = kilobits;
  params.rc.i_vbv_max_bitrate = kilobits;
  params.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(kilobits * kind.vbvSeconds));
  // libyuv's ARGBToI420 is BT.601 (SMPTE 170M) with limited range.
  params.vui.b_fullrange = 0;
  params.vui.i_colorprim = 6;
  params.vui.i_transfer = 6;
  params.vui.i_colmatrix = 6;
  if (x264_param_apply_profile(&params, kind.profile) < 0) return Status{status_code::kEncoderParameters};

  impl_->params = params;
  impl_->levels = levels;
  impl_->background = properties.profile == EncoderProfile::kHigh;
  impl_->configured = true;
  return Status{};
}

Status CompressionSession::prepareToEncodeFrames() {
  if (impl_->invalidated) return Status{status_code::kEncoderInvalidated};
  if (impl_->worker) return Status{};
  if (!impl_->configured) {
    if (auto status = setProperties(SessionProperties{}); !status.ok()) return status;
  }
  auto worker = std::make_shared<Worker>();
  worker->width = impl_->width;
  worker->height = impl_->height;
  worker->levels = impl_->levels;
  worker->codedWidth = evenUp(impl_->width);
  worker->codedHeight = evenUp(impl_->height);
  constexpr int kRowAlignment = 64;
  worker->lumaStride = (worker->codedWidth + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  worker->chromaStride = (worker->codedWidth / 2 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  const std::size_t planeBytes = static_cast<std::size_t>(worker->lumaStride) * worker->codedHeight +
                                 static_cast<std::size_t>(worker->chromaStride) * worker->codedHeight;
  void* planes = nullptr;
  if (posix_memalign(&planes, kRowAlignment, planeBytes) != 0) return Status{status_code::kEncoderThread};
  worker->planes.reset(static_cast<std::uint8_t*>(planes));

  // x264's slice threads are made by x264_encoder_open and inherit the
  // scheduling of the thread that calls it, so the worker opens its own
  // encoder: a take's threads then yield to the stream's, which a person is
  // watching live, whenever both want a CPU.
  std::promise<Status> opened;
  auto openedResult = opened.get_future();
  const bool background = impl_->background;
  try {
    impl_->thread = std::thread([worker, params = impl_->params, background, &opened]() mutable {
      if (background) lowerThreadPriority();
      X264Encoder encoder(x264_encoder_open(&params));
      if (!encoder) {
        opened.set_value(Status{status_code::kEncoderOpen});
        return;
      }
      auto format = describe(encoder.get(), worker->width, worker->height, /*variableRate=*/background);
      if (!format.ok()) {
        opened.set_value(format.status());
        return;
      }
      worker->format = std::move(format.value());
      worker->encoder = std::move(encoder);
      if (worker->levels.adaptive) {
        worker->openedReferences = params.i_frame_reference;
        worker->governor = std::make_unique<LevelGovernor>(worker->levels);
        // Opened with the highest level's references; the start level's own.
        if (referencesOf(worker->levels.start) < worker->openedReferences) worker->reconfigure(worker->levels.start);
      }
      opened.set_value(Status{});
      worker->run();
      worker->reportLevels();
    });
  } catch (const std::system_error&) {
    return Status{status_code::kEncoderThread};
  }
  if (Status status = openedResult.get(); !status.ok()) {
    impl_->thread.join();
    return status;
  }
  impl_->worker = std::move(worker);
  return Status{};
}

std::shared_ptr<PixelBufferPool> CompressionSession::pixelBufferPool() const { return impl_->pool; }

Status CompressionSession::encode(std::shared_ptr<PixelBuffer> buffer, std::int64_t ptsValue,
                                  std::int32_t timescale, bool forceKeyFrame, OutputHandler handler, Fill fill) {
  if (impl_->invalidated) return Status{status_code::kEncoderInvalidated};
  if (!impl_->worker) return Status{status_code::kEncoderNotPrepared};
  if (!buffer || buffer->width() != impl_->width || buffer->height() != impl_->height ||
      buffer->bytesPerRow() < impl_->width * 4) {
    return Status{status_code::kBadBuffer};
  }
  Worker& worker = *impl_->worker;
  {
    std::lock_guard lock(worker.mutex);
    worker.queue.push_back(
        Job{std::move(buffer), ptsValue, timescale, forceKeyFrame, std::move(handler), std::move(fill)});
  }
  worker.wake.notify_one();
  return Status{};
}

void CompressionSession::completeFrames() {
  if (!impl_->worker) return;
  // From an output handler the worker would wait for itself.
  if (std::this_thread::get_id() == impl_->thread.get_id()) return;
  Worker& worker = *impl_->worker;
  std::unique_lock lock(worker.mutex);
  worker.idle.wait(lock, [&worker] { return worker.stopping || (worker.queue.empty() && !worker.busy); });
}

void CompressionSession::invalidate() {
  impl_->invalidated = true;
  if (!impl_->worker) return;
  std::deque<Job> discarded;
  {
    std::lock_guard lock(impl_->worker->mutex);
    impl_->worker->stopping = true;
    discarded.swap(impl_->worker->queue);
  }
  impl_->worker->wake.notify_all();
  impl_->worker->idle.notify_all();
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    // Called from an output handler: the loop ends when the handler returns,
    // and the thread keeps the worker alive until then.
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
  impl_->worker.reset();
  // The discarded jobs' buffers and handler captures go here, unlocked: a
  // capture's destructor may call back into anything.
}

int CompressionSession::width() const { return impl_->width; }

int CompressionSession::height() const { return impl_->height; }

}  // namespace zorvane
