// The stream server: the listener, the clients and what each is owed, the
// fan-out of every preview picture, the deadlines, and the figures of the
// statistics report that are the stream's. Loop-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "media/encoded_sample.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/tcp.h"
#include "protocol/encoder_failure.h"
#include "stream/acknowledgements.h"
#include "stream/packet.h"
#include "stream/peer_table.h"

namespace zorvane {

// What the server tells its owner, on the loop.
class StreamEvents {
 public:
  virtual ~StreamEvents() = default;
  // The listener is bound and accepting on `port`.
  virtual void onListening(std::uint16_t port) = 0;
  // The stream cannot be served.
  virtual void onStreamFailure(const std::string& message) = 0;
  // A client came in or left: the statistics report goes out now.
  virtual void onViewersChanged() = 0;
  // The preview's next picture must be an IDR.
  virtual void onKeyframeWanted() = 0;
};

struct StreamSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
};

class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  // `clock` dates each client's arrival, sends and acknowledgements, by
  // which checkDeadlines judges them.
  StreamServer(EventLoop& loop, const Clock& clock, StreamSettings settings, StreamEvents& events);

  Status start();
  // Closes the listener and every client; nothing is delivered after.
  void stop();
  bool hasViewers() const { return peers_.anyAuthenticated(); }
  // Sends one preview picture to every client that has credit for it; a
  // picture the packets cannot carry fails the stream.
  std::optional<EncoderFailure> deliver(const EncodedSample& sample, std::uint64_t frameID);
  // A preview session of a new size: every client restarts at a keyframe.
  void restartAtKeyframe(int width, int height);
  // Drops clients that missed a deadline; `ownDelay` says the process itself
  // did not run for a while, and then nobody is judged.
  void checkDeadlines(bool ownDelay);
  void addStats(nlohmann::json& stats, bool diagnostics) const;

 private:
  void accept(std::shared_ptr<TcpConnection> connection);
  void listenerStateChanged(ListenerState state, Status error);
  void readNext(const std::shared_ptr<Peer>& peer);
  void receive(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> bytes, bool isComplete, Status error);
  bool handleLine(const std::shared_ptr<Peer>& peer, const std::string& line);
  void sendTo(const std::shared_ptr<Peer>& peer, const SharedBytes& message, std::uint64_t frameID, bool keyframe);
  void sendCompleted(const std::shared_ptr<Peer>& peer, Status error);
  void remove(const std::shared_ptr<Peer>& peer);

  struct Counters {
    std::uint64_t encodedFrames = 0;
    std::uint64_t droppedPeers = 0;
    // Frames a client skipped, by reason, and the skips that asked for a
    // keyframe to resume.
    std::uint64_t creditDrops = 0;
    std::uint64_t sendDrops = 0;
    std::uint64_t resyncWaitDrops = 0;
    std::uint64_t idrResyncs = 0;
    std::int64_t maxUnacknowledgedObserved = 0;
  };

  EventLoop& loop_;
  const Clock& clock_;
  const StreamSettings settings_;
  StreamEvents& events_;
  bool stopped_ = false;
  std::shared_ptr<TcpListener> listener_;
  PeerTable peers_;
  int width_ = 0;  // of the preview, for the configuration packet
  int height_ = 0;
  Counters counters_;
  AcknowledgementStatistics acknowledgements_;
};

}  // namespace zorvane
