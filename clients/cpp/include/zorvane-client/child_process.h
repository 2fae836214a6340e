// Starting a program as a child with pipes on its standard input and output,
// from an argument vector (never a shell string). Standard error is shared
// with us unless asked for. Used by the feeder (the encoder, ffmpeg) and by the tests.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "zorvane-client/frame_pool.h"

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

// The encoder as a child, its frames handed over in a shared frame pool: the
// pool is made before the spawn, its descriptors named on the encoder's
// command line and kept open in it alone (docs/protocol.md section 9).
// Frames take the pipe only when asked (`sharedMemory` false) or when no pool
// can be made here, which is said once on `notices` and kept in
// `poolFailure`; nothing else differs for the caller.
struct EncoderSpawnRequest {
  SpawnRequest process;  // path, the encoder's own arguments, environment, ...
  bool sharedMemory = true;
  std::size_t poolSlots = FramePool::kDefaultSlots;
  std::FILE* notices = stderr;  // null: the caller tells of poolFailure itself
};

struct SpawnedEncoder {
  SpawnedChild child;
  std::unique_ptr<FramePool> pool;  // null: frames go through the pipe
  std::string poolFailure;          // why there is no pool, when one was asked for
};

// Absent with `error` set when the spawn fails, when `poolSlots` is not 1
// to 64 (a mistake of the caller's, not a reason for the pipe), or, before
// anything starts, when the encoder would refuse what it is given in a way
// that shows from here: a ZORV_VIDEO_TOKEN (in the request's environment, or
// ours) missing or not 16 to 128 of A-Z a-z 0-9 _ -, or a --port that is not
// 0 to 65535. The token is never repeated in `error`. Whatever else the
// encoder refuses it says in one line on its standard error (ours, unless
// `pipeError`).
std::optional<SpawnedEncoder> spawnEncoder(const EncoderSpawnRequest& request, std::string& error);

// Writes every byte to a blocking descriptor, repeating after signals and
// short writes. False on any other error (EPIPE when the reader is gone).
bool writeFully(int fd, const void* data, std::size_t size);

// Reads exactly `size` bytes. False at the end of the input or on an error.
bool readFully(int fd, void* data, std::size_t size);

}  // namespace zorvane::client
