// The one owner of all encoder state. Created once at start-up and kept in
// `encoder` until the process exits. Every operation runs on the state loop
// unless its comment says otherwise; each is defined in the .cpp of the
// subsystem that owns it.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/encoder_failure.h"
#include "encoding/frame_conversions.h"
#include "encoding/sessions.h"
#include "intake/admission.h"
#include "intake/raw_encoding_completion.h"
#include "intake/raw_frame.h"
#include "codec/compression_session.h"
#include "platform/event_loop.h"
#include "platform/status.h"
#include "platform/tcp.h"
#include "platform/uuid.h"
#include "recording/recording_session.h"
#include "recording/takes.h"
#include "shell/housekeeping.h"
#include "shell/options.h"
#include "stream/acknowledgements.h"
#include "stream/peer_table.h"
#include "stream/stream_state.h"

namespace zorvane {

class MovieRecorder;
class Peer;

class VideoEncoder : public std::enable_shared_from_this<VideoEncoder> {
 public:
  VideoEncoder(EventLoop& loop, const Configuration& configuration);
  ~VideoEncoder();

  // --- shell ---
  // Creates and starts the listener, the timer and the signal sources.
  Status start();
  // One compact, key-sorted JSON line, one write, never waits.
  void emit(const nlohmann::json& event);
  // {"type":"error","message":<first 240 characters>}
  void emitError(const std::string& text);
  // The statistics report and, when it went out, the take's report after it.
  void report(bool force);
  void shutdown(std::int32_t code);
  // An error event with the message, then shutdown(1).
  void fatal(const std::string& message);
  void fatal(const EncoderFailure& failure);
  // A state-loop task ended by an exception: an error event, then shutdown(1).
  void resourceFailure(const std::exception& error);
  void exitNow(std::int32_t code);

  // --- intake ---
  // On the reader thread; returns when the reader stops.
  void readFrames();
  std::optional<std::vector<std::uint8_t>> readExactly(std::size_t count);
  void releaseRaw();

  // --- encoding ---
  void encode(const RawFrame& frame);
  // The frame as 4:2:0 at its own size (even sides), converted once for both
  // sessions; each worker then shrinks or fits it into its own picture.
  Encoded<std::shared_ptr<const ConvertedFrame>> convertFrame(const RawFrame& frame);
  Encoded<std::shared_ptr<const ConvertedFrame>> currentConversion(const RawFrame& frame);

  // --- stream ---
  std::optional<EncoderFailure> deliver(const EncodedSample& sample, std::uint64_t id);
  Encoded<std::shared_ptr<const std::vector<std::uint8_t>>> makeConfiguration(const EncodedSample& sample);
  void accept(std::shared_ptr<TcpConnection> connection);
  void remove(const std::shared_ptr<Peer>& peer);
  // The "stats" event, at most once a second unless forced; true when it
  // went out.
  bool emitStats(bool force);

  // --- recording ---
  void recordingCommand(const std::vector<std::uint8_t>& data);
  void resetRecordingSession();
  void failRecording(const std::string& message, const std::shared_ptr<MovieRecorder>& movie);
  void finishMovieIfReady();

 private:
  // shell
  void installSignalSources();
  // intake
  void reportInputError(const std::string& message);
  // encoding
  void encodeStream(const RawFrame& frame, const std::shared_ptr<RawEncodingCompletion>& completion);
  void handleStreamOutput(Status status, std::shared_ptr<const EncodedSample> sample, double submittedAt,
                          std::uint64_t id, const std::shared_ptr<RawEncodingCompletion>& completion, int token);
  // stream
  void listenerStateChanged(ListenerState state, Status error);
  void receive(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> bytes, bool isComplete,
               Status error);
  void readNext(const std::shared_ptr<Peer>& peer);
  bool handleLine(const std::shared_ptr<Peer>& peer, const std::string& line);
  AckOutcome handleAcknowledgement(Peer& peer, const nlohmann::json& ack);
  void sendCompleted(const std::shared_ptr<Peer>& peer, Status error);
  void tick();
  // recording
  void recordingBranch(const RawFrame& frame, const std::shared_ptr<MovieRecorder>& movie,
                       const std::shared_ptr<RawEncodingCompletion>& completion);
  void handleRecordingOutput(Status status, std::uint32_t infoFlags, std::shared_ptr<const EncodedSample> sample,
                             const std::shared_ptr<MovieRecorder>& movie, double submittedAt, double capturedAt,
                             const std::shared_ptr<RawEncodingCompletion>& completion, int token);
  // After each statistics report: the take's progress, and its last status
  // again unless that is progress.
  void reportTake();
  void recordStart(const nlohmann::json& command);
  void recordStop(const nlohmann::json& command);
  // `take` is the serial of the take that reported: the gate is keyed on the
  // take itself, so a status of an earlier take with the same id is dropped.
  void statusGate(std::uint64_t take, nlohmann::json status);

  EventLoop& loop_;

  // Each part holds its own subsystem's state; the operations above are
  // the only code that reaches across them.
  const Configuration configuration_;
  bool running_ = true;
  std::optional<std::int32_t> shutdownCode_;
  std::shared_ptr<TcpListener> listener_;
  std::unique_ptr<RepeatingTimer> timer_;
  std::vector<std::unique_ptr<SignalSource>> signals_;
  Housekeeping housekeeping_;
  // Shared with the reader thread, behind its own lock.
  Admission admission_;
  FrameConversions conversion_;
  PeerTable peers_;
  StreamState stream_;
  RecordingSession recording_;
  RecordingCounters recordingCounters_;
  Takes takes_;
};

}  // namespace zorvane
