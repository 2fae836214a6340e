#include <csignal>

#include <unistd.h>

#include "platform/clock.h"
#include "shell/process_state.h"
#include "shell/video_encoder.h"
#include "stream/peer.h"

namespace zorvane {
namespace {

constexpr auto kTakeFinishLimit = std::chrono::seconds(2);

}  // namespace

void VideoEncoder::installSignalSources() {
  // A closed terminal or the end of the parent's session (SIGHUP) must not
  // cost a take either: all three finish it and exit.
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    std::signal(signalNumber, SIG_IGN);
    auto source = std::make_unique<SignalSource>(loop_, signalNumber);
    source->start([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->shutdown(0);
    });
    signals_.push_back(std::move(source));
  }
}

void VideoEncoder::fatal(const std::string& message) {
  emitError(message);
  shutdown(1);
}

void VideoEncoder::fatal(const EncoderFailure& failure) { fatal(failure.description()); }

void VideoEncoder::shutdown(std::int32_t code) {
  assert(loop_.isCurrent());
  if (!running_ || shutdownCode_) return;
  shutdownCode_ = code;
  if (!takes_.movie && !takes_.finishing) {
    exitNow(code);
    return;
  }
  // The take ends at the moment of the request and is finished first.
  takes_.pendingStop = uptime();
  finishMovieIfReady();
  loop_.postAfter(kTakeFinishLimit, [self = shared_from_this(), code] { self->exitNow(code); });
}

void VideoEncoder::resourceFailure(const std::exception& error) {
  assert(loop_.isCurrent());
  if (!running_) return;
  fatal(EncoderFailure::status("encoder task", exceptionStatus(error)));
}

void VideoEncoder::exitNow(std::int32_t code) {
  assert(loop_.isCurrent());
  if (!running_) return;
  running_ = false;
  if (timer_) timer_->cancel();
  if (listener_) listener_->cancel();
  for (const auto& peer : peers_.snapshot()) {
    peer->connection->setStateHandler(nullptr);
    peer->connection->cancel();
  }
  peers_.clear();
  if (stream_.session) {
    stream_.session->completeFrames();
    stream_.session->invalidate();
    stream_.session.reset();
  }
  resetRecordingSession();
  for (auto& source : signals_) source->cancel();
  // The reader may be blocked in read and the encoder and movie threads may
  // still run: end without static destructors. Event lines are written
  // unbuffered, so nothing is lost.
  exitProcess(code);
}

}  // namespace zorvane
