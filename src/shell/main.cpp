// The encoder process: started by the parent application, fed raw frames and
// recording commands on standard input, answering with event lines on
// standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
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
    "  or:  zorvane-encoder [OPTION]... --frame-pool-fd N --release-fd M\n"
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
    "the configuration is invalid, as for any unknown option. An invalid configuration gets\n"
    "the fixed \"invalid helper configuration\" error line on standard output, for the parent,\n"
    "and one line on standard error naming the option or variable at fault and what it\n"
    "accepts; the exit status is 1.\n";

void writeFixedLine(const char* line) {
  // One attempt: the process ends right after, whatever the result.
  [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, line, std::strlen(line));
}

// For the person who wrote the command line, beside the parent's fixed line:
// what was wrong, in one line of its own.
void explainRefusal(const std::string& why) {
  const std::string line = "zorvane-encoder: " + why + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// One descriptor the pool options name, as it is before the pool takes it
// (and closes it either way): what a refusal then says of it.
struct Descriptor {
  const char* option;
  int fd;
  int seals = -1;
  int sealsError = 0;  // errno of F_GET_SEALS: EBADF not open, EINVAL no memfd
  long long bytes = -1;
};

Descriptor inspect(const char* option, int fd) {
  Descriptor descriptor{option, fd};
  descriptor.seals = ::fcntl(fd, F_GET_SEALS);
  if (descriptor.seals < 0) descriptor.sealsError = errno;
  struct stat status {};
  if (::fstat(fd, &status) == 0) descriptor.bytes = status.st_size;
  return descriptor;
}

std::string named(const Descriptor& descriptor) {
  return std::string(descriptor.option) + " " + std::to_string(descriptor.fd);
}

std::string poolRefusalText(zorvane::PoolRefusal refusal, const Descriptor& pool, const Descriptor& release) {
  using zorvane::PoolRefusal;
  switch (refusal) {
    case PoolRefusal::kNotSealed:
      for (const Descriptor* descriptor : {&pool, &release}) {
        if (descriptor->sealsError == EBADF) {
          return named(*descriptor) + " is not open in the encoder: the parent must leave it open across exec";
        }
        if (descriptor->seals < 0) return named(*descriptor) + " is not a memfd";
        if ((descriptor->seals & F_SEAL_SHRINK) == 0) {
          return named(*descriptor) + " is a memfd without the seal against shrinking (F_SEAL_SHRINK)";
        }
      }
      return named(pool) + " and " + named(release) + " must be memfds sealed against shrinking (F_SEAL_SHRINK)";
    case PoolRefusal::kBadPoolSize:
      return named(pool) + " must hold 1 to " + std::to_string(zorvane::kMaximumPoolSlots) + " whole slots of " +
             std::to_string(zorvane::kPoolSlotBytes) + " bytes, not " + std::to_string(pool.bytes) + " bytes";
    case PoolRefusal::kBadReleaseSize: {
      const auto slots = static_cast<unsigned long long>(pool.bytes) / zorvane::kPoolSlotBytes;
      return named(release) + " must hold " + std::to_string(zorvane::kReleaseCounterBytes) +
             " bytes for each of the pool's " + std::to_string(slots) + " slots, not " +
             std::to_string(release.bytes) + " bytes";
    }
    case PoolRefusal::kMapFailed:
      return named(pool) + " must map readable and " + named(release) +
             " writable, both shared (no F_SEAL_WRITE on the counters)";
    case PoolRefusal::kSameFile:
      return named(pool) + " and " + named(release) + " are one file: the counters need a memfd of their own";
    case PoolRefusal::kNone:
      break;
  }
  return named(pool) + " and " + named(release) + " were refused";
}

// glibc's own starting value, held.
constexpr int kMapThreshold = 128 * 1024;

}  // namespace

int main(int argc, char** argv) {
  // Each take allocates, and frees at its end, buffers of megabytes (x264's
  // pictures, conversions); glibc's threshold for giving such blocks their
  // own mapping rises after each free, and the next take's then came from
  // the heap, where fragments stayed resident: 44 MB grew to 155 MB over 8
  // takes of 1920 x 1080. A fixed threshold maps them and returns them when
  // freed: 44 to 47 MB over the same 8. Buffers reused frame after frame
  // (the reader's, the conversions') are kept by their owners, so this costs
  // no call per frame.
  (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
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

  auto options = zorvane::options(argc, argv);
  if (!options.configuration) {
    explainRefusal(options.refusal);
    writeFixedLine(kInvalidConfigurationLine);
    zorvane::exitProcess(1);
  }
  auto& configuration = options.configuration;

  // The pool is checked once, before anything runs: one the encoder could not
  // read safely is a configuration it refuses.
  std::shared_ptr<zorvane::FramePool> pool;
  if (configuration->framePoolFd >= 0) {
    const Descriptor poolFacts = inspect("--frame-pool-fd", configuration->framePoolFd);
    const Descriptor releaseFacts = inspect("--release-fd", configuration->releaseFd);
    zorvane::PoolRefusal refusal = zorvane::PoolRefusal::kNone;
    pool = zorvane::FramePool::open(configuration->framePoolFd, configuration->releaseFd, refusal);
    if (!pool) {
      explainRefusal(poolRefusalText(refusal, poolFacts, releaseFacts));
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
