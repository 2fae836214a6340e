// zorvane-view: a stream client for people and scripts. It presents the token
// from ZORV_VIDEO_TOKEN, acknowledges every frame at once, and writes the
// stream as Annex B H.264 (playable with `ffplay -f h264 -`).
//
//   zorvane-view --port PORT [--host HOST] [--output FILE|-] [--frames N]
//                [--seconds T] [--latency-log FILE]
//
// The latency log gets one line per frame packet, "<frame id> <seconds>", the
// CLOCK_MONOTONIC time at which the whole packet had arrived.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "lib/annex_b.h"
#include "lib/arguments.h"
#include "lib/child_process.h"
#include "lib/monotonic.h"
#include "lib/stream_client.h"

namespace zorvane::client {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

struct ViewOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string output = "-";
  std::optional<std::int64_t> frames;
  std::optional<double> seconds;
  std::string latencyLog;
};

constexpr const char* kUsage =
    "usage: zorvane-view --port PORT [--host HOST] [--output FILE|-] [--frames N] [--seconds T]\n"
    "                    [--latency-log FILE]\n"
    "The token is read from ZORV_VIDEO_TOKEN.\n";

std::optional<ViewOptions> parseArguments(int argc, char** argv) {
  ViewOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      auto port = parseInteger(value, 1, 65535);
      if (!port) return std::nullopt;
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--output") {
      options.output = value;
    } else if (name == "--frames") {
      options.frames = parseInteger(value, 1, INT64_MAX);
      if (!options.frames) return std::nullopt;
    } else if (name == "--seconds") {
      options.seconds = parseSeconds(value);
      if (!options.seconds) return std::nullopt;
    } else if (name == "--latency-log") {
      options.latencyLog = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.port == 0) return std::nullopt;
  return options;
}

int openOutput(const std::string& path) {
  if (path == "-") return STDOUT_FILENO;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

struct Tally {
  std::uint64_t frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t configurations = 0;
  std::uint64_t gaps = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> lastFrameID;

  void count(const Packet& packet) {
    bytes += kPacketHeaderBytes + packet.payload.size();
    if (packet.type == kConfigurationPacket) {
      ++configurations;
      return;
    }
    ++frames;
    if (packet.keyframe) ++keyframes;
    if (lastFrameID && packet.frameID != *lastFrameID + 1) ++gaps;
    lastFrameID = packet.frameID;
  }
};

int run(const ViewOptions& options) {
  const char* token = std::getenv("ZORV_VIDEO_TOKEN");
  if (!token) {
    std::fprintf(stderr, "zorvane-view: ZORV_VIDEO_TOKEN is not set\n");
    return 2;
  }
  int output = openOutput(options.output);
  if (output < 0) {
    std::fprintf(stderr, "zorvane-view: cannot open %s: %s\n", options.output.c_str(), std::strerror(errno));
    return 1;
  }
  std::FILE* latencyLog = nullptr;
  if (!options.latencyLog.empty()) {
    latencyLog = std::fopen(options.latencyLog.c_str(), "w");
    if (!latencyLog) {
      std::fprintf(stderr, "zorvane-view: cannot open %s: %s\n", options.latencyLog.c_str(), std::strerror(errno));
      return 1;
    }
  }

  StreamClient client;
  if (!client.connect(options.host, options.port) || !client.hello(token)) {
    std::fprintf(stderr, "zorvane-view: %s\n", client.error().c_str());
    return 1;
  }

  double started = monotonicSeconds();
  double deadline = options.seconds ? started + *options.seconds : 0;
  Tally tally;
  AnnexBWriter writer;
  std::vector<std::uint8_t> annexB;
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
    annexB.clear();
    if (!writer.append(*packet, annexB)) {
      std::fprintf(stderr, "zorvane-view: malformed %s\n", describePacket(*packet).c_str());
      ending = "protocol error";
      status = 1;
      break;
    }
    if (!writeFully(output, annexB.data(), annexB.size())) {
      std::fprintf(stderr, "zorvane-view: write: %s\n", std::strerror(errno));
      ending = "output failed";
      status = 1;
      break;
    }
  }
  if (tally.frames == 0 && tally.configurations == 0 && status == 0 && client.closedByPeer()) {
    ending = "closed before any packet (wrong token, or the server is full)";
    status = 1;
  }
  if (latencyLog) std::fclose(latencyLog);
  if (output != STDOUT_FILENO) ::close(output);
  std::fprintf(stderr,
               "zorvane-view: frames=%llu keyframes=%llu resyncs=%llu gaps=%llu bytes=%llu seconds=%.2f (%s)\n",
               static_cast<unsigned long long>(tally.frames), static_cast<unsigned long long>(tally.keyframes),
               static_cast<unsigned long long>(tally.configurations > 0 ? tally.configurations - 1 : 0),
               static_cast<unsigned long long>(tally.gaps), static_cast<unsigned long long>(tally.bytes),
               monotonicSeconds() - started, ending);
  return status;
}

}  // namespace
}  // namespace zorvane::client

int main(int argc, char** argv) {
  // A player that quits closes our output: report that as a write error and
  // still print the summary.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = zorvane::client::requestStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  auto options = zorvane::client::parseArguments(argc, argv);
  if (!options) {
    std::fputs(zorvane::client::kUsage, stderr);
    return 2;
  }
  return zorvane::client::run(*options);
}
