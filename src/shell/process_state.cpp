#include "shell/process_state.h"

#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

namespace zorvane {
namespace {

// Read once on the main thread before any other thread starts; only read
// after that.
int standardOutputFlags = -1;

}  // namespace

void prepareProcess() {
  // A closed pipe or socket must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit must fail the write with EFBIG, which fails the take
  // and keeps what reached the disk, instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // The mask survives exec: a parent that had these blocked would otherwise
  // leave us unable ever to see them, and so unable to stop.
  sigset_t termination;
  sigemptyset(&termination);
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &termination, nullptr);

  standardOutputFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (standardOutputFlags >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, standardOutputFlags | O_NONBLOCK);
}

void exitProcess(int code) {
  // The flags belong to the open file description, which the parent shares:
  // left non-blocking, its own later writes could fail with EAGAIN.
  if (standardOutputFlags >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, standardOutputFlags);
  ::_exit(code);
}

}  // namespace zorvane
