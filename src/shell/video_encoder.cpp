#include "shell/video_encoder.h"

#include <system_error>

#include "platform/clock.h"
#include "protocol/event_line.h"
#include "protocol/limits.h"
#include "shell/process_state.h"

namespace zorvane {
namespace {

constexpr auto kTakeFinishLimit = std::chrono::seconds(2);

}  // namespace

VideoEncoder::VideoEncoder(EventLoop& loop, const Configuration& configuration, std::shared_ptr<FramePool> pool)
    : loop_(loop),
      housekeeping_(loop),
      reader_(loop, systemClock(), std::move(pool)),
      preview_(std::make_shared<PreviewEncoder>(
          loop, systemClock(),
          PreviewLimits{configuration.previewWidth, configuration.previewHeight,
                        configuration.exactPreviewDimensions},
          converter_, *this, x264Sessions())),
      stream_(std::make_shared<StreamServer>(
          loop, systemClock(), StreamSettings{configuration.host, configuration.port, configuration.token},
          *this)),
      takes_(std::make_shared<TakeController>(loop, systemClock(), converter_, *this, x264Sessions())) {}

VideoEncoder::~VideoEncoder() = default;

Status VideoEncoder::start() {
  assert(loop_.isCurrent());
  if (Status started = stream_->start(); !started.ok()) return started;
  housekeeping_.start([this](bool late) { tick(late); }, [this] { shutdown(0); });
  return Status{};
}

void VideoEncoder::onListening(std::uint16_t port) {
  if (shutdownCode_) return;
  emit({{"type", "ready"},
        {"port", port},
        {"recording_hd", true},
        {"recording_mirror", true},
        {"recording_width", kMirroredRecordingWidth},
        {"recording_height", kMirroredRecordingHeight},
        {"recording_profiles", true},
        {"recording_timebase", true}});
  report(true);
  // Standard input is read only from now on, after "ready" is out.
  reader_.start(std::weak_ptr<FrameSink>(shared_from_this()));
}

void VideoEncoder::onFramesWaiting() {
  if (auto frame = reader_.takeFrame()) onFrame(*frame);
}

void VideoEncoder::onFrame(const RawFrame& frame) {
  assert(loop_.isCurrent());
  // A pending shutdown with a take still present lets frames through.
  if (shutdownCode_ && !takes_->hasTake()) return;
  const bool viewers = stream_->hasViewers();
  const bool recording = takes_->acceptsFrames();
  if (!recording && !viewers) return reader_.countDropped();
  // A frame the take paces out is counted by the take, not as dropped.
  const bool take = recording && takes_->wants(frame);
  if (!take && !viewers) return;
  auto offered = std::make_shared<OfferedFrame>(frame);
  // The preview is what the person sees live: it is offered the frame first,
  // so its encoder starts while the take's frame is converted.
  if (viewers) preview_->offer(offered);
  // A fatal stream failure stops the take; the frame then stays out of it.
  if (take) takes_->offer(std::move(offered));
}

void VideoEncoder::onCommand(const std::vector<std::uint8_t>& command) { takes_->command(command); }

void VideoEncoder::onPreviewSample(const EncodedSample& sample, std::uint64_t frameID) {
  if (auto failure = stream_->deliver(sample, frameID)) return fatal(failure->description());
  report(false);
}

void VideoEncoder::onReaderFailure(const EncoderFailure& failure) { fatal(failure.description()); }

void VideoEncoder::onTakeEnded() {
  if (shutdownCode_) exitNow(*shutdownCode_);
}

void VideoEncoder::emit(const nlohmann::json& event) {
  assert(loop_.isCurrent());
  if (writeEvent(event) == EventWrite::kBroken) shutdown(0);
}

void VideoEncoder::report(bool force) {
  const auto diagnostics = housekeeping_.takeStatsTurn(uptime(), force);
  if (!diagnostics) return;
  nlohmann::json stats = {{"type", "stats"}};
  reader_.addStats(stats);
  preview_->addStats(stats, *diagnostics);
  stream_->addStats(stats, *diagnostics);
  takes_->addStats(stats, *diagnostics);
  emit(stats);
  takes_->report();
}

void VideoEncoder::tick(bool late) {
  stream_->checkDeadlines(late);
  report(false);
}

void VideoEncoder::fatal(const std::string& message) {
  emit(errorEvent(message));
  shutdown(1);
}

void VideoEncoder::resourceFailure(const std::exception& error) {
  assert(loop_.isCurrent());
  fatal(EncoderFailure::status("encoder task", exceptionStatus(error)).description());
}

void VideoEncoder::shutdown(std::int32_t code) {
  assert(loop_.isCurrent());
  if (shutdownCode_) return;
  shutdownCode_ = code;
  if (!takes_->finishForShutdown(uptime())) return exitNow(code);
  loop_.postAfter(kTakeFinishLimit, [self = shared_from_this(), code] { self->exitNow(code); });
}

void VideoEncoder::exitNow(std::int32_t code) {
  assert(loop_.isCurrent());
  housekeeping_.stop();
  stream_->stop();
  preview_->stop();
  takes_->stop();
  // The reader may be blocked in read and the encoder and movie threads may
  // still run: end without static destructors. Event lines are written
  // unbuffered, so nothing is lost.
  exitProcess(code);
}

}  // namespace zorvane
