// zorvane-view: a stream client for people and scripts. It presents the token
// from ZORV_VIDEO_TOKEN, acknowledges every frame at once, and saves the
// stream (Matroska or MP4 with the frames' arrival times, or Annex B H.264),
// shows it live on a page in the browser (--serve), or both. `--help` lists
// the options.
//
// The latency log gets one line per frame packet, "<frame id> <seconds>", the
// CLOCK_MONOTONIC time at which the whole packet had arrived.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "zorvane-client/monotonic.h"
#include "zorvane-client/stream_client.h"
#include "zorvane-view/event_lines.h"
#include "zorvane-view/preview_server.h"
#include "zorvane-view/stream_saver.h"
#include "zorvane-view/stream_tally.h"
#include "zorvane-view/view_options.h"

namespace zorvane::client {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

// The encoder is started by whoever writes the event lines; give it the
// time a loaded machine needs to say "ready".
constexpr auto kReadyTimeout = std::chrono::seconds(30);

int run(const ViewOptions& options) {
  const char* token = std::getenv("ZORV_VIDEO_TOKEN");
  if (!token) {
    std::fprintf(stderr, "zorvane-view: ZORV_VIDEO_TOKEN is not set\n");
    return 2;
  }
  std::string error;
  std::unique_ptr<StreamSaver> saver;
  if (!options.output.empty()) {
    saver = openStreamSaver(options.output, error);
    if (!saver) {
      std::fprintf(stderr, "zorvane-view: %s\n", error.c_str());
      return 1;
    }
  }
  std::FILE* latencyLog = nullptr;
  if (!options.latencyLog.empty()) {
    latencyLog = std::fopen(options.latencyLog.c_str(), "w");
    if (!latencyLog) {
      std::fprintf(stderr, "zorvane-view: cannot open %s: %s\n", options.latencyLog.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // Declared before the event reader, so it outlives the reader's handler.
  std::unique_ptr<PreviewServer> server;
  if (options.serve) {
    server = PreviewServer::start(*options.serve, error);
    if (!server) {
      std::fprintf(stderr, "zorvane-view: %s\n", error.c_str());
      return 1;
    }
    // The key is what lets a page in: it goes to whoever reads this line,
    // as the run's own capability, and is not kept anywhere.
    std::fprintf(stderr, "zorvane-view: live preview at %s\n", server->address().c_str());
  }
  std::unique_ptr<EventLines> events;
  std::uint16_t port = options.port;
  if (!options.events.empty()) {
    PreviewServer* target = server.get();
    EventLines::Handler handler;
    if (target) handler = [target](const nlohmann::json& event) { target->publishEvent(event); };
    events = EventLines::open(options.events, std::move(handler), error);
    if (!events) {
      std::fprintf(stderr, "zorvane-view: %s\n", error.c_str());
      return 1;
    }
    if (port == 0) {
      auto ready = events->waitReady(kReadyTimeout);
      if (!ready) {
        std::fprintf(stderr, "zorvane-view: no \"ready\" line came on %s\n", options.events.c_str());
        return 1;
      }
      port = *ready;
    }
  }

  StreamClient client;
  if (!client.connect(options.host, port) || !client.hello(token)) {
    std::fprintf(stderr, "zorvane-view: %s\n", client.error().c_str());
    return 1;
  }

  double started = monotonicSeconds();
  double deadline = options.seconds ? started + *options.seconds : 0;
  StreamTally tally;
  const char* ending = "server closed";
  int status = 0;
  while (true) {
    if (stopRequested) {
      ending = "interrupted";
      break;
    }
    if (options.frames && tally.frames >= static_cast<std::uint64_t>(*options.frames)) {
      ending = "frame limit";
      break;
    }
    double now = monotonicSeconds();
    if (options.seconds && now >= deadline) {
      ending = "time limit";
      break;
    }
    // Wake at least once a second so the time limit is honoured while the
    // server is quiet.
    double wait = options.seconds ? std::min(1.0, deadline - now) : 1.0;
    auto packet = client.readPacket(Milliseconds(static_cast<long long>(wait * 1000) + 1));
    if (!packet) {
      if (client.closedByPeer()) break;
      if (client.protocolError()) {
        std::fprintf(stderr, "zorvane-view: %s\n", client.error().c_str());
        ending = "protocol error";
        status = 1;
        break;
      }
      continue;  // timeout: check the limits again
    }
    double received = monotonicSeconds();
    // Acknowledge before the (possibly slow) output write: a blocked pipe to a
    // player must not look like a stalled client to the server.
    if (packet->type == kFramePacket && !client.ack(packet->frameID)) {
      std::fprintf(stderr, "zorvane-view: ack: %s\n", client.error().c_str());
    }
    if (packet->type == kFramePacket && latencyLog) {
      std::fprintf(latencyLog, "%llu %.6f\n", static_cast<unsigned long long>(packet->frameID), received);
    }
    tally.count(*packet);
    if (server) server->publishPacket(*packet, BridgeCounts{tally.frames, tally.resyncs});
    if (saver && !saver->write(*packet, received, error)) {
      std::fprintf(stderr, "zorvane-view: %s\n", error.c_str());
      ending = "output failed";
      status = 1;
      break;
    }
  }
  if (tally.frames == 0 && tally.configurations == 0 && status == 0 && client.closedByPeer()) {
    ending = "closed before any packet (wrong token, or the server is full)";
    status = 1;
  }
  if (saver && !saver->finish(error)) {
    std::fprintf(stderr, "zorvane-view: %s\n", error.c_str());
    status = 1;
  }
  if (latencyLog) std::fclose(latencyLog);
  if (server && events) events->drain(std::chrono::milliseconds(500), std::chrono::seconds(3));
  if (server) server->publishEnd(ending);
  server.reset();
  std::fprintf(stderr,
               "zorvane-view: frames=%llu keyframes=%llu resyncs=%llu gaps=%llu bytes=%llu seconds=%.2f (%s)\n",
               static_cast<unsigned long long>(tally.frames), static_cast<unsigned long long>(tally.keyframes),
               static_cast<unsigned long long>(tally.resyncs), static_cast<unsigned long long>(tally.gaps),
               static_cast<unsigned long long>(tally.bytes), monotonicSeconds() - started, ending);
  return status;
}

}  // namespace
}  // namespace zorvane::client

int main(int argc, char** argv) {
  auto parsed = zorvane::client::parseViewOptions(std::vector<std::string>(argv + 1, argv + argc),
                                                  isatty(STDOUT_FILENO) == 1);
  std::fputs(parsed.out.c_str(), stdout);
  std::fputs(parsed.err.c_str(), stderr);
  if (!parsed.options) return parsed.exitStatus;
  // A player that quits closes our output: report that as a write error and
  // still print the summary.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = zorvane::client::requestStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  return zorvane::client::run(*parsed.options);
}
