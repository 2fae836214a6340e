// Starting a program as a child with pipes on its standard input and output,
// from an argument vector (never a shell string). Standard error is shared
// with us unless asked for. Used by the feeder (the encoder, ffmpeg) and by the tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zorvane::client {

struct SpawnRequest {
  std::string path;                    // looked up in PATH when it has no '/'
  std::vector<std::string> arguments;  // without the program name
  // "NAME=value" entries: the child's whole environment. Absent: ours.
  std::optional<std::vector<std::string>> environment;
  bool pipeInput = true;   // else the child's stdin is /dev/null
  bool pipeOutput = true;  // else the child's stdout is `outputFd`, or ours when that is -1
  int outputFd = -1;       // stays the caller's; for outputs prepared in a special state
  bool pipeError = false;  // else the child's stderr is ours
  // What some parents hand over: the read end of the input non-blocking, and
  // these signals blocked in the child's mask (which survives exec).
  bool nonBlockingInput = false;
  std::vector<int> blockedSignals;
  // Descriptors the child keeps under the same numbers although they are
  // close-on-exec here (the frame pool's memfds); no other one leaks in.
  std::vector<int> inheritedFds;
};

struct SpawnedChild {
  pid_t pid = -1;
  int input = -1;   // write end of the child's stdin, or -1
  int output = -1;  // read end of the child's stdout, or -1
  int error = -1;   // read end of the child's stderr, or -1
};

// Signal dispositions and the signal mask are reset to their defaults in the
// child, whatever this process ignores or blocks (the mask then holds just
// `blockedSignals`). Our pipe ends are
// close-on-exec and do not leak into the child. Absent with `error` set when
// the pipes or the spawn fail.
std::optional<SpawnedChild> spawnChild(const SpawnRequest& request, std::string& error);

// Writes every byte to a blocking descriptor, repeating after signals and
// short writes. False on any other error (EPIPE when the reader is gone).
bool writeFully(int fd, const void* data, std::size_t size);

// Reads exactly `size` bytes. False at the end of the input or on an error.
bool readFully(int fd, void* data, std::size_t size);

}  // namespace zorvane::client
