/*
 * Starts child processes with posix_spawn and moves whole buffers over their descriptors.
 * spawnEncoder checks the request, obtains a frame pool choice, adds the pool's arguments and
 * descriptors to a copy of the process request and hands that to spawnChild, which builds the
 * pipes, signal state, argv and environment. Failures come back as an empty optional with the
 * reason in the caller's error string. On success the caller owns the pid and the parent's pipe
 * ends, where -1 stands for a stream that was not piped.
 */
#include "zorvane-client/child_process.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace zorvane::client {
namespace {

// The pointers lead into the strings themselves, so the vector passed in must outlive the result
// and stay unchanged while it is used. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Setting the descriptor to -1 makes a second call harmless and keeps a reused number from being
// closed by mistake.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

constexpr char kTokenRule[] = "16 to 128 of A-Z a-z 0-9 _ -";

// The token the child will get: the first definition, as its getenv finds it.
const char* tokenFor(const SpawnRequest& request) {
  constexpr std::string_view kName = "ZORV_VIDEO_TOKEN=";
  // Without an explicit environment the child inherits this process's own, so that is where its
  // token would come from.
  if (!request.environment) return std::getenv("ZORV_VIDEO_TOKEN");
  for (const std::string& entry : *request.environment) {
    // substr stops at the end of a short entry, so entries shorter than the name just compare
    // unequal. The result points into the request's string and lives only as long as that does.
    if (std::string_view(entry).substr(0, kName.size()) == kName) return entry.c_str() + kName.size();
  }
  return nullptr;
}

// What the encoder would refuse with "invalid helper configuration" and is
// plain to see from here, in the encoder's words; the token itself is never
// repeated. Empty when nothing is wrong that we can tell.
std::string configurationProblem(const SpawnRequest& request) {
  const char* token = tokenFor(request);
  if (!token) return std::string("ZORV_VIDEO_TOKEN is not set: it must be ") + kTokenRule;
  const std::string_view value(token);
  if (value.size() < 16 || value.size() > 128) {
    return std::string("ZORV_VIDEO_TOKEN must be ") + kTokenRule + ", not " + std::to_string(value.size()) +
           " bytes long";
  }
  // A token of 16 bytes with a space as its fifth gives i = 4 and the text "its byte 5 of 16": the
  // position is told, the byte is not.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') {
      return std::string("ZORV_VIDEO_TOKEN must be ") + kTokenRule + ": its byte " + std::to_string(i + 1) +
             " of " + std::to_string(value.size()) + " is outside that set";
    }
  }
  const auto& arguments = request.arguments;
  // Arguments are read as name and value pairs, so a "--port" is seen only at an even index, and a
  // last name without a value is left alone.
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    if (arguments[i] != "--port") continue;
    const std::string& port = arguments[i + 1];
    // At most five digits keeps std::stoul from throwing: "99999" converts and then fails the
    // range check, while "-1", "" and "123456" stop here.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(port) > 65535) {
      return "--port must be a whole number from 0 to 65535, not '" + port + "'";
    }
  }
  return {};
}

}  // namespace

std::optional<SpawnedChild> spawnChild(const SpawnRequest& request, std::string& error) {
  int inputPipe[2] = {-1, -1};
  int outputPipe[2] = {-1, -1};
  int errorPipe[2] = {-1, -1};
  // The error code comes in as an argument, read before the closes below can change errno. Ends
  // not opened yet are still -1 and are skipped.
  auto fail = [&](const char* what, int code) -> std::optional<SpawnedChild> {
    error = std::string(what) + ": " + std::strerror(code);
    for (int* fd : {&inputPipe[0], &inputPipe[1], &outputPipe[0], &outputPipe[1], &errorPipe[0], &errorPipe[1]})
      closeIfOpen(*fd);
    return std::nullopt;
  };
  // O_CLOEXEC on every end: dup2 clears it on the child's 0 and 1 only.
  if (request.pipeInput && ::pipe2(inputPipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  if (request.pipeOutput && ::pipe2(outputPipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  if (request.pipeError && ::pipe2(errorPipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  // The flag lives in the read end's open file description, which the child
  // gets; our write end is a description of its own.
  if (request.pipeInput && request.nonBlockingInput) {
    ::fcntl(inputPipe[0], F_SETFL, ::fcntl(inputPipe[0], F_GETFL) | O_NONBLOCK);
  }

  // The child carries these actions out in the order they are added, before it executes the
  // program.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.pipeInput) {
    posix_spawn_file_actions_adddup2(&actions, inputPipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (request.pipeOutput) {
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  } else if (request.outputFd >= 0) {
    // With neither a pipe nor a descriptor given, no action is added and the child shares the
    // parent's standard output. Standard error works the same way when it is not piped.
    posix_spawn_file_actions_adddup2(&actions, request.outputFd, STDOUT_FILENO);
  }
  if (request.pipeError) posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  // A dup2 onto itself clears close-on-exec in the child alone.
  for (int fd : request.inheritedFds) posix_spawn_file_actions_adddup2(&actions, fd, fd);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  // Ignored signals and the signal mask both survive exec. Without this reset a parent that
  // ignores SIGPIPE or blocks signals on this thread would pass that on to the child; only
  // blockedSignals start out blocked.
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  for (int blocked : request.blockedSignals) sigaddset(&none, blocked);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv{request.path};
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  // argv must be complete before its pointers are taken, since a later insert could move the
  // strings.
  auto argvPointers = pointers(argv);
  std::vector<std::string> environment;
  std::vector<char*> environmentPointers;
  char** envp = environ;
  if (request.environment) {
    // A copy, because envp wants writable char pointers and the request is const.
    environment = *request.environment;
    environmentPointers = pointers(environment);
    envp = environmentPointers.data();
  }

  pid_t pid = -1;
  // A bare name such as "encoder" is looked up along PATH, while "./encoder" is taken as a path.
  bool searchPath = request.path.find('/') == std::string::npos;
  int failure = searchPath ? ::posix_spawnp(&pid, request.path.c_str(), &actions, &attributes, argvPointers.data(), envp)
                           : ::posix_spawn(&pid, request.path.c_str(), &actions, &attributes, argvPointers.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error code instead of setting errno, so the returned value is what
  // fail gets.
  if (failure != 0) return fail(("spawn " + request.path).c_str(), failure);

  // The child's ends must go from this process. While the parent still held the write end of the
  // output or error pipe, reading the other end would never reach end of file.
  closeIfOpen(inputPipe[0]);
  closeIfOpen(outputPipe[1]);
  closeIfOpen(errorPipe[1]);
  return SpawnedChild{pid, inputPipe[1], outputPipe[0], errorPipe[0]};
}

std::optional<SpawnedEncoder> spawnEncoder(const EncoderSpawnRequest& request, std::string& error) {
  // The slot count matters only when shared memory is asked for; otherwise even 0 passes.
  if (request.sharedMemory && (request.poolSlots == 0 || request.poolSlots > FramePool::kMaximumSlots)) {
    error = "frame pool: 1 to 64 slots";
    return std::nullopt;
  }
  if (std::string problem = configurationProblem(request.process); !problem.empty()) {
    error = "the encoder would refuse its configuration: " + problem;
    return std::nullopt;
  }
  FramePoolChoice choice = chooseFramePool(request.sharedMemory, request.poolSlots, request.notices);
  // The pool's arguments and descriptors are added to a copy, so the caller's request stays as it
  // was.
  SpawnRequest process = request.process;
  if (choice.pool) {
    auto arguments = choice.pool->encoderArguments();
    process.arguments.insert(process.arguments.end(), arguments.begin(), arguments.end());
    // Both descriptors must be listed for spawnChild to keep them open across exec.
    process.inheritedFds.push_back(choice.pool->poolFd());
    process.inheritedFds.push_back(choice.pool->releaseFd());
  }
  auto child = spawnChild(process, error);
  // The child has its own copies, or there is no child: the mappings are
  // all that is needed from here on.
  if (choice.pool) choice.pool->closeDescriptors();
  if (!child) return std::nullopt;
  return SpawnedEncoder{*child, std::move(choice.pool), std::move(choice.failure)};
}

// One write may take only part of the data, so the loop goes on from where it stopped, and a
// signal's interruption is retried. On false some bytes may already be out, and errno tells why.
bool writeFully(int fd, const void* data, std::size_t size) {
  auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t count = ::write(fd, bytes, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// False means an error or an end of file before size bytes came; in both cases the start of the
// buffer may already be filled. A size of 0 succeeds without a read.
bool readFully(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t count = ::read(fd, bytes, size);
    if (count == 0) return false;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace zorvane::client
