// The owner: it makes the parts, wires who hears whom, and orders start-up
// and shutdown. Everything it does runs on the state loop. Created once at
// start-up and kept until the process exits.
//
// The road of a frame: the reader (intake) hands the newest over and onFrame
// offers it to each encoder that needs it, the preview's (encoding) and the
// take controller's (recording); each starts on it when idle or keeps it in
// its one-deep mailbox; the first to start converts it to 4:2:0 for both.
// The preview's samples come back through onPreviewSample to the stream
// server, the take's go to its recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "encoding/frame_converter.h"
#include "encoding/preview_encoder.h"
#include "intake/frame_reader.h"
#include "recording/take_controller.h"
#include "shell/housekeeping.h"
#include "shell/options.h"
#include "stream/stream_server.h"

namespace zorvane {

class VideoEncoder : public std::enable_shared_from_this<VideoEncoder>,
                     public FrameSink,
                     public PreviewOutput,
                     public StreamEvents,
                     public TakeEvents {
 public:
  // `pool`: the parent's shared frame pool, already checked and mapped, or
  // null when frames come through the pipe only.
  VideoEncoder(EventLoop& loop, const Configuration& configuration, std::shared_ptr<FramePool> pool = nullptr);
  ~VideoEncoder() override;

  // Starts the listener, the tick and the signal sources; the reader starts
  // once the listener is ready and "ready" is out.
  Status start();
  // A state-loop task ended by an exception: an error event, then shutdown(1).
  void resourceFailure(const std::exception& error);

  // FrameSink
  void onFramesWaiting() override;
  void onFrame(const RawFrame& frame) override;
  void onCommand(const std::vector<std::uint8_t>& command) override;
  void onInputEnd() override { shutdown(0); }
  void onInputError(const std::string& message) override { fatal(message); }
  void onReaderFailure(const EncoderFailure& failure) override;
  // PreviewOutput
  void onPreviewSample(const EncodedSample& sample, std::uint64_t frameID) override;
  void onPreviewFailure(const EncoderFailure& failure) override { fatal(failure.description()); }
  void onPreviewResized(int width, int height) override { stream_->restartAtKeyframe(width, height); }
  void onPreviewReplaced() override {
    reader_.countDropped();
    takes_->noteStreamMiss();
  }
  // StreamEvents
  void onListening(std::uint16_t port) override;
  void onStreamFailure(const std::string& message) override { fatal(message); }
  void onViewersChanged() override { report(true); }
  void onKeyframeWanted() override { preview_->requestKeyframe(); }
  // TakeEvents
  void onTakeStatus(const nlohmann::json& status) override { emit(status); }
  void onCommandFailure(const std::string& message) override { fatal(message); }
  void onTakeEnded() override;

 private:
  void emit(const nlohmann::json& event);
  // The statistics report, when due, and the take's report after it.
  void report(bool force);
  void tick(bool late);
  // An error event with the message, then shutdown(1).
  void fatal(const std::string& message);
  // Ends the process with `code`, once a take present has been finished (at
  // most 2 s later).
  void shutdown(std::int32_t code);
  void exitNow(std::int32_t code);

  EventLoop& loop_;
  // Set by the first shutdown; absent while the process serves.
  std::optional<std::int32_t> shutdownCode_;
  Housekeeping housekeeping_;
  FrameReader reader_;
  FrameConverter converter_;
  // Shared: their workers' and queues' results find them through weak
  // references.
  std::shared_ptr<PreviewEncoder> preview_;
  std::shared_ptr<StreamServer> stream_;
  std::shared_ptr<TakeController> takes_;
};

}  // namespace zorvane
