// The encoder process: started by the parent application, fed raw frames and
// recording commands on standard input, answering with event lines on
// standard output.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <unistd.h>

#include "intake/frame_pool.h"
#include "platform/event_loop.h"
#include "shell/options.h"
#include "shell/process_state.h"
#include "shell/video_encoder.h"
#include "version.h"

namespace {

constexpr char kInvalidConfigurationLine[] = "{\"type\":\"error\",\"message\":\"invalid helper configuration\"}\n";
constexpr char kStartFailedLine[] = "{\"type\":\"error\",\"message\":\"video listener initialization failed\"}\n";

// For a person at a terminal, and the source of the manual page (help2man
// reads it): every option and variable the configuration reads is here.
constexpr char kUsage[] =
    "Usage: zorvane-encoder [--host HOST] [--port PORT] [--preview-width W] [--preview-height H]\n"
    "                       [--frame-pool-fd N --release-fd M]\n"
    "\n"
    "The video encoder process of the virtual camera, started by a parent application as its\n"
    "child. It reads raw RGBA frames and recording commands as binary records on standard\n"
    "input, writes one JSON event per line on standard output, streams the live picture as\n"
    "H.264 to up to two local clients that present the token, and records takes into MP4 files.\n"
    "\n"
    "Options:\n"
    "  --host HOST            address the stream listener binds to (default 127.0.0.1)\n"
    "  --port PORT            port of the stream listener, 0 to 65535 (default 0: any free\n"
    "                         port, announced in the \"ready\" event)\n"
    "  --preview-width W      largest width of the stream, even, 2 to 640 (default 640)\n"
    "  --preview-height H     largest height of the stream, even, 2 to 360 (default 360)\n"
    "  --frame-pool-fd N      an inherited memfd of frame slots, sealed against shrinking: frames\n"
    "                         may then be announced in its slots instead of sent through the pipe\n"
    "  --release-fd M         an inherited memfd of per-slot release counters, sealed against\n"
    "                         shrinking; given together with --frame-pool-fd\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Each option takes its value as the next argument; a later occurrence replaces an earlier\n"
    "one. --help and --version are understood only as the one argument: with anything else\n"
    "the configuration is invalid, as for any unknown option.\n";

void writeFixedLine(const char* line) {
  // One attempt: the process ends right after, whatever the result.
  [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, line, std::strlen(line));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything a parent would see: these print text, not event lines.
  const auto request = zorvane::informationRequest(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (request != zorvane::InformationRequest::kNone) {
    if (request == zorvane::InformationRequest::kHelp) {
      std::fputs(kUsage, stdout);
    } else {
      std::printf("zorvane-encoder %s\n", zorvane::kVersionDescription);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  zorvane::prepareProcess();
  // Out of descriptors, memory or threads before the loop runs: the process
  // cannot serve, and says so the one way it has before "ready".
  zorvane::EventLoop* stateLoop = nullptr;
  try {
    // Never released: handlers may run until the very exit.
    stateLoop = new zorvane::EventLoop();
  } catch (const std::exception&) {
    writeFixedLine(kStartFailedLine);
    zorvane::exitProcess(1);
  }

  auto configuration = zorvane::options(argc, argv);
  if (!configuration) {
    writeFixedLine(kInvalidConfigurationLine);
    zorvane::exitProcess(1);
  }

  // The pool is checked once, before anything runs: one the encoder could not
  // read safely is a configuration it refuses.
  std::shared_ptr<zorvane::FramePool> pool;
  if (configuration->framePoolFd >= 0) {
    zorvane::PoolRefusal refusal = zorvane::PoolRefusal::kNone;
    pool = zorvane::FramePool::open(configuration->framePoolFd, configuration->releaseFd, refusal);
    if (!pool) {
      writeFixedLine(kInvalidConfigurationLine);
      zorvane::exitProcess(1);
    }
  }

  std::shared_ptr<zorvane::VideoEncoder>* encoder = nullptr;
  try {
    // Kept alive by this leaked holder until the process exits.
    encoder = new std::shared_ptr<zorvane::VideoEncoder>(
        std::make_shared<zorvane::VideoEncoder>(*stateLoop, *configuration, std::move(pool)));
    stateLoop->post([encoder] {
      bool started = false;
      try {
        started = (*encoder)->start().ok();
      } catch (const std::exception&) {
        // Asio reports a descriptor it cannot get (its signal pipe) by throwing.
      }
      if (!started) {
        writeFixedLine(kStartFailedLine);
        zorvane::exitProcess(1);
      }
    });
  } catch (const std::exception&) {
    writeFixedLine(kStartFailedLine);
    zorvane::exitProcess(1);
  }
  // A task that throws while running has hit a limit of the process: the
  // parent hears of it, and a take is finished before the exit.
  stateLoop->runForever([encoder](const std::exception& error) { (*encoder)->resourceFailure(error); });
}
