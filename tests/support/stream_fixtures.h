// Small pieces the stream end-to-end tests share on top of EncoderProcess and
// StreamClient: waiting for a "stats" event that says something, bringing a
// client to the authenticated state, one frame in and its packets out, and a
// client that acknowledges on a thread of its own while a test feeds frames.
//
// Every wait is bounded; the bounds are generous, because these tests also
// run on a loaded two-core machine under AddressSanitizer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/h264_decoder.h"
#include "zorvane-client/packet.h"
#include "zorvane-client/stream_client.h"

namespace zorvane::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr Milliseconds kWait{5000};
inline constexpr Milliseconds kLongWait{10000};

// The 8 keys of every "stats" event and the 19 the diagnostic ones add.
extern const std::vector<std::string> kBaseStatsKeys;
extern const std::vector<std::string> kDiagnosticStatsKeys;

bool hasDiagnostics(const nlohmann::json& stats);
// The integer under `key`, or -1 when it is missing or not an integer.
std::int64_t integerOf(const nlohmann::json& stats, const char* key);

// The next "stats" event for which `matches` holds; the events before it go
// to the process's skipped(). Absent on timeout.
std::optional<nlohmann::json> waitForStats(EncoderProcess& encoder,
                                           const std::function<bool(const nlohmann::json&)>& matches,
                                           Milliseconds timeout = kLongWait);
// The next "stats" event that carries the diagnostic keys.
std::optional<nlohmann::json> waitForDiagnostics(EncoderProcess& encoder,
                                                 const std::function<bool(const nlohmann::json&)>& matches,
                                                 Milliseconds timeout = kLongWait);

// A connected client, with a test failure when the connection fails.
client::StreamClient connectClient(std::uint16_t port);
// Sends the hello and waits for the forced report that shows `clientsAfter`
// authenticated clients. False, with the reason in a test failure, otherwise.
bool authenticate(EncoderProcess& encoder, client::StreamClient& stream, int clientsAfter);

// Returns once the server's loop has finished everything it was doing when
// the call began. A throwaway connection sends an empty line and waits for
// the server to close it: the loop is serial, so by then the task that sent
// the last packet we read has ended, and with it the frame's hold on the
// admission slot. Without this a frame written right after a packet arrived
// may still find the slot taken and be dropped. Each call adds one to
// "dropped_peers".
bool serverBarrier(std::uint16_t port);

bool writeFrame(EncoderProcess& encoder, int width, int height, std::uint64_t id, std::span<const std::uint8_t> rgba);

// What one encoded frame brings a client: its frame packet, and the
// configuration packet in front of it when it is a keyframe.
struct StreamUnit {
  std::optional<client::StreamConfiguration> configuration;
  client::Packet frame;
};

// The next frame packet, with the configuration packet before it if one came.
// A configuration packet not followed by a keyframe frame packet is a test
// failure (and absent).
std::optional<StreamUnit> readUnit(client::StreamClient& stream, Milliseconds timeout = kWait);

// Decodes the frame payloads of `units` with the parameter sets of the first
// configuration among them.
DecodeOutput decodeUnits(const std::vector<StreamUnit>& units);

// A client that reads on its own thread and acknowledges every frame packet
// as soon as it arrives, so a test can write frames as fast as it likes.
class AcknowledgingClient {
 public:
  // Connects and authenticates (waiting for the forced report with
  // `clientsAfter` clients), then starts the thread.
  // `ackDelay` holds each acknowledgement back that long, as a client on a
  // slower path would: frames are then always awaiting acknowledgement.
  AcknowledgingClient(EncoderProcess& encoder, std::uint16_t port, int clientsAfter = 1,
                      Milliseconds ackDelay = Milliseconds(0));
  ~AcknowledgingClient();
  AcknowledgingClient(const AcknowledgingClient&) = delete;
  AcknowledgingClient& operator=(const AcknowledgingClient&) = delete;

  bool ready() const { return ready_; }
  // Waits until a frame packet with an id of at least `id` has arrived.
  bool waitForFrame(std::uint64_t id, Milliseconds timeout = kWait);
  std::vector<client::Packet> packets() const;
  bool closedByServer() const { return closed_; }
  void stop();

 private:
  void run();

  client::StreamClient stream_;
  Milliseconds ackDelay_;
  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::vector<client::Packet> packets_;  // guarded by mutex_
  std::thread thread_;                   // last: joined before the rest goes
};

// The TCP port a process listens on, found through /proc, for tests in which
// the "ready" line cannot reach us. Absent when none shows up in time.
std::optional<std::uint16_t> listeningPort(pid_t pid, Milliseconds timeout = kWait);

// True when the JSON text has no whitespace outside its strings.
bool isCompactJson(std::string_view text);
// The keys of a JSON object's text, in the order written (top level only).
std::vector<std::string> keysInWrittenOrder(std::string_view text);

}  // namespace zorvane::test
