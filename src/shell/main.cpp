// The encoder process: started by the parent application, fed raw frames and
// recording commands on standard input, answering with event lines on
// standard output.
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/event_loop.h"
#include "shell/options.h"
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
  // Never released: handlers may run until the very exit.
  auto* stateLoop = new zorvane::EventLoop();

  // A closed pipe or socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const int stdoutFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (stdoutFlags >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, stdoutFlags | O_NONBLOCK);

  auto configuration = zorvane::options(argc, argv);
  if (!configuration) {
    writeFixedLine(kInvalidConfigurationLine);
    ::_exit(1);
  }

  // Kept alive by this leaked holder until the process exits.
  auto* encoder = new std::shared_ptr<zorvane::VideoEncoder>(
      std::make_shared<zorvane::VideoEncoder>(*stateLoop, *configuration));
  stateLoop->post([encoder] {
    if (!(*encoder)->start().ok()) {
      writeFixedLine(kStartFailedLine);
      ::_exit(1);
    }
  });
  stateLoop->runForever();
}
