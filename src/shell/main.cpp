// The encoder process: started by the parent application, fed raw frames and
// recording commands on standard input, answering with event lines on
// standard output.
#include <cstring>
#include <exception>

#include <unistd.h>

#include "platform/event_loop.h"
#include "shell/options.h"
#include "shell/process_state.h"
#include "shell/video_encoder.h"

namespace {

constexpr char kInvalidConfigurationLine[] = "{\"type\":\"error\",\"message\":\"invalid helper configuration\"}\n";
constexpr char kStartFailedLine[] = "{\"type\":\"error\",\"message\":\"video listener initialization failed\"}\n";

void writeFixedLine(const char* line) {
  // One attempt: the process ends right after, whatever the result.
  [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, line, std::strlen(line));
}

}  // namespace

int main(int argc, char** argv) {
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

  std::shared_ptr<zorvane::VideoEncoder>* encoder = nullptr;
  try {
    // Kept alive by this leaked holder until the process exits.
    encoder = new std::shared_ptr<zorvane::VideoEncoder>(
        std::make_shared<zorvane::VideoEncoder>(*stateLoop, *configuration));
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
