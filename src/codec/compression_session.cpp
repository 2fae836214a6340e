#include "codec/compression_session.h"

#include "codec/cores.h"
#include "codec/sps_timing.h"
#include "codec/take_levels.h"
#include "codec/x264_parameters.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdint.h>  // x264.h uses the fixed-width types without including it

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <x264.h>

namespace zorvane {

namespace {

// Sessions never exceed 1920 x 1080; the bound keeps buffer arithmetic in int.
constexpr std::int32_t kMaximumSide = 8192;

struct X264Closer {
  void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using X264Encoder = std::unique_ptr<x264_t, X264Closer>;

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

struct Job {
  std::int64_t ptsValue = 0;
  std::int32_t timescale = 0;
  bool forceKeyFrame = false;
  CompressionSession::OutputHandler handler;
  CompressionSession::Fill fill;
  // Set on a drain: no picture, the held ones come out, then this runs.
  std::function<void()> drained;
};

// x264 stamps each picture with its own count; a picture held back comes out
// later, and its sample must carry the caller's value for it. The count and
// the decode times x264 derives from it map back through the values of the
// last pictures submitted, far more than x264 ever holds.
class SubmittedValues {
 public:
  void add(std::int64_t value) {
    if (count_ == 0) first_ = value;
    values_[static_cast<std::size_t>(count_ % kKept)] = value;
    ++count_;
  }
  // The caller's value of x264's picture `index`. A decode time before the
  // first picture (x264's for the pictures it reorders at the start) lies as
  // many of the caller's units before the first value.
  std::int64_t at(std::int64_t index) const {
    if (index < 0 || index >= count_ || index < count_ - kKept) return first_ + index;
    return values_[static_cast<std::size_t>(index % kKept)];
  }

 private:
  static constexpr std::int64_t kKept = 256;
  std::int64_t values_[kKept] = {};
  std::int64_t count_ = 0;
  std::int64_t first_ = 0;
};

// Everything the worker thread touches. The thread holds it too, so a session
// dropped from its own output handler (on this thread) stays whole until the
// loop has ended.
struct Worker {
  X264Encoder encoder;
  std::shared_ptr<const FormatDescription> format;
  int width = 0;        // the session's size
  int height = 0;
  int codedWidth = 0;   // 4:2:0 needs even sides: an odd size repeats its last column/row
  int codedHeight = 0;
  // The I420 picture x264 reads, rows aligned for the resampler that may
  // write it.
  std::unique_ptr<std::uint8_t[], void (*)(void*)> planes{nullptr, std::free};
  int lumaStride = 0;
  int chromaStride = 0;
  std::int64_t nextPts = 0;          // x264's own clock: one tick per picture
  SubmittedValues submitted;         // the caller's value of each tick
  std::int32_t timescale = 0;        // the caller's, from its pictures
  // A take's analysis level, stepped by its encode times (from 4 CPUs up).
  TakeLevelPlan levels;
  std::unique_ptr<LevelGovernor> governor;
  std::atomic<int> level{-1};  // the governor's, for takeLevel() on any thread
  int openedReferences = 1;
  int framesAtLevel[kTakeLevelCount] = {};
  void reconfigure(int level);
  void reportLevels() const;

  std::mutex mutex;
  std::condition_variable wake;  // a job or stop arrived
  std::condition_variable idle;  // the queue ran empty
  std::deque<Job> queue;         // guarded by mutex
  bool busy = false;             // guarded by mutex: a job is outside the queue, not done
  int inFlight = 0;              // guarded by mutex: queued and busy jobs
  std::atomic<int> streamMisses{0};  // since the last picture
  bool stopping = false;         // guarded by mutex

  // Queues the job unless `limit` jobs are in flight already.
  bool submit(Job job, int limit = std::numeric_limits<int>::max()) {
    {
      std::lock_guard lock(mutex);
      if (inFlight >= limit) return false;
      ++inFlight;
      queue.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }
  void run();
  void encodeOne(Job& job);
  void drainHeld(Job& job);
  // The sample of the picture x264 returned, or why there is none.
  std::shared_ptr<EncodedSample> sampleOf(const x264_nal_t* nals, int frameSize, const x264_picture_t& output) const;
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
      if (job.drained) drainHeld(job);
      else encodeOne(job);
    } catch (const std::exception& error) {
      // Out of memory on this thread: the frame fails, as an encode error
      // does, and its owner decides (a take fails, the stream ends).
      try {
        if (job.handler) job.handler(exceptionStatus(error), 0, nullptr);
      } catch (...) {
      }
    }
    // The handler's captures die here, before completeFrames() can see the
    // session idle.
    job = Job{};
    lock.lock();
    busy = false;
    --inFlight;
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
  const PlanarView planar{{luma, blue, red}, {lumaStride, chromaStride, chromaStride}, codedWidth, codedHeight};
  if (Status filled = job.fill(planar); !filled.ok()) {
    finish(filled, 0, nullptr);
    return;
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
  submitted.add(job.ptsValue);
  timescale = job.timescale;

  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  x264_picture_t output;
  const auto started = std::chrono::steady_clock::now();
  const int frameSize = x264_encoder_encode(encoder.get(), &nals, &nalCount, &picture, &output);
  if (governor) {
    const double spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ++framesAtLevel[governor->level()];
    const int before = governor->level();
    if (const int next = governor->observe(spent, streamMisses.exchange(0)); next != before) {
      reconfigure(next);
      level = next;
    }
  }
  if (frameSize < 0) {
    finish(Status{status_code::kEncodeFailed}, 0, nullptr);
    return;
  }
  if (frameSize == 0 || nalCount == 0) {
    // Nothing out: held for pictures still to come, or, where x264 holds
    // nothing, dropped.
    const bool held = x264_encoder_delayed_frames(encoder.get()) > 0;
    finish(Status{}, held ? kEncodeInfoFrameHeld : kEncodeInfoFrameDropped, nullptr);
    return;
  }
  finish(Status{}, 0, sampleOf(nals, frameSize, output));
}

std::shared_ptr<EncodedSample> Worker::sampleOf(const x264_nal_t* nals, int frameSize,
                                                const x264_picture_t& output) const {
  // With b_annexb off every NAL already sits after its 4-byte big-endian
  // length, and x264 lays a picture's NALs out back to back. They live only
  // until the next encode call, so the sample gets its own copy.
  auto sample = std::make_shared<EncodedSample>();
  sample->data = std::make_shared<const std::vector<std::uint8_t>>(nals[0].p_payload,
                                                                    nals[0].p_payload + frameSize);
  sample->format = format;
  sample->presentationValue = submitted.at(output.i_pts);
  // x264 never decodes a picture after its presentation.
  sample->decodeValue = std::min(submitted.at(output.i_dts), sample->presentationValue);
  sample->timescale = timescale;
  sample->keyframe = output.i_type == X264_TYPE_IDR;
  return sample;
}

void Worker::drainHeld(Job& job) {
  while (x264_encoder_delayed_frames(encoder.get()) > 0) {
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t output;
    const int frameSize = x264_encoder_encode(encoder.get(), &nals, &nalCount, nullptr, &output);
    if (frameSize < 0) {
      if (job.handler) job.handler(Status{status_code::kEncodeFailed}, 0, nullptr);
      break;
    }
    if (frameSize > 0 && nalCount > 0 && job.handler) job.handler(Status{}, 0, sampleOf(nals, frameSize, output));
  }
  job.drained();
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
  if (!governor || std::getenv("ZORV_TAKE_LEVEL_LOG") == nullptr) return;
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
// with, and neither kind of session keeps it. A take's pictures are spaced by
// their capture times in the file, so its SPS keeps the tick but drops the
// claim (a player would otherwise show a 30 fps take as 60). The stream's
// pictures go out as the parent delivers them, with no time of their own: its
// SPS carries no timing at all, so a raw consumer times them by arrival or by
// a rate it is told, and does not play a 30 fps source at the 60 the session
// was opened with.
Result<std::shared_ptr<const FormatDescription>> describe(x264_t* encoder, int width, int height, bool take) {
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
  auto rewritten = take ? withoutFixedFrameRate(sps) : withoutTiming(sps);
  if (!rewritten) return Status{status_code::kEncoderOpen};
  sps = std::move(*rewritten);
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
  std::optional<X264Parameters> parameters;  // set by setProperties
  bool background = false;  // a take's session: its threads yield to the stream's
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
  impl->width = width;
  impl->height = height;
  return std::make_shared<CompressionSession>(std::move(impl));
}

Status CompressionSession::setProperties(const SessionProperties& properties) {
  if (impl_->invalidated) return Status{status_code::kEncoderInvalidated};
  // x264 cannot change these once open, and nothing here asks it to.
  if (impl_->worker) return Status{status_code::kEncoderParameters};
  auto parameters = x264Parameters(properties, impl_->width, impl_->height, usableCores());
  if (!parameters.ok()) return parameters.status();
  impl_->parameters = std::move(parameters.value());
  impl_->background = properties.profile == EncoderProfile::kHigh;
  return Status{};
}

Status CompressionSession::prepareToEncodeFrames() {
  if (impl_->invalidated) return Status{status_code::kEncoderInvalidated};
  if (impl_->worker) return Status{};
  if (!impl_->parameters) {
    if (auto status = setProperties(SessionProperties{}); !status.ok()) return status;
  }
  auto worker = std::make_shared<Worker>();
  worker->width = impl_->width;
  worker->height = impl_->height;
  worker->levels = impl_->parameters->levels;
  // The planes are the size x264 was told, odd sides already rounded up.
  worker->codedWidth = impl_->parameters->params.i_width;
  worker->codedHeight = impl_->parameters->params.i_height;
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
    impl_->thread = std::thread([worker, params = impl_->parameters->params, background, &opened]() mutable {
      // x264's slice threads, made by the open, take this name and priority.
      pthread_setname_np(pthread_self(), background ? "take-encoder" : "stream-encoder");
      if (background) lowerThreadPriority();
      X264Encoder encoder(x264_encoder_open(&params));
      if (!encoder) {
        opened.set_value(Status{status_code::kEncoderOpen});
        return;
      }
      auto format = describe(encoder.get(), worker->width, worker->height, /*take=*/background);
      if (!format.ok()) {
        opened.set_value(format.status());
        return;
      }
      worker->format = std::move(format.value());
      worker->encoder = std::move(encoder);
      if (worker->levels.adaptive) {
        worker->openedReferences = params.i_frame_reference;
        worker->governor = std::make_unique<LevelGovernor>(worker->levels);
        worker->level = worker->governor->level();
        // Opened with the highest level's references; the start level's own.
        if (takeLevelReferences(worker->levels.start) < worker->openedReferences) worker->reconfigure(worker->levels.start);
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

Status CompressionSession::encode(std::int64_t ptsValue, std::int32_t timescale, bool forceKeyFrame,
                                  OutputHandler handler, Fill fill) {
  if (impl_->invalidated) return Status{status_code::kEncoderInvalidated};
  if (!impl_->worker) return Status{status_code::kEncoderNotPrepared};
  if (!fill) return Status{status_code::kBadBuffer};
  Worker& worker = *impl_->worker;
  if (!worker.submit(Job{ptsValue, timescale, forceKeyFrame, std::move(handler), std::move(fill), nullptr},
                     kMaximumInFlight)) {
    return Status{status_code::kPoolExhausted};
  }
  return Status{};
}

void CompressionSession::noteStreamMisses(int frames) {
  if (impl_->worker) impl_->worker->streamMisses += frames;
}

void CompressionSession::drain(OutputHandler handler, std::function<void()> done) {
  if (impl_->invalidated || !impl_->worker || !done) return;
  Worker& worker = *impl_->worker;
  Job job;
  job.handler = std::move(handler);
  job.drained = std::move(done);
  worker.submit(std::move(job));
}

int CompressionSession::takeLevel() const { return impl_->worker ? impl_->worker->level.load() : -1; }

int CompressionSession::inFlight() const {
  if (!impl_->worker) return 0;
  std::lock_guard lock(impl_->worker->mutex);
  return impl_->worker->inFlight;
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
