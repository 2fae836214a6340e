#include "zorvane-client/child_process.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace zorvane::client {
namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<SpawnedChild> spawnChild(const SpawnRequest& request, std::string& error) {
  int inputPipe[2] = {-1, -1};
  int outputPipe[2] = {-1, -1};
  int errorPipe[2] = {-1, -1};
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
    posix_spawn_file_actions_adddup2(&actions, request.outputFd, STDOUT_FILENO);
  }
  if (request.pipeError) posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  // A dup2 onto itself clears close-on-exec in the child alone.
  for (int fd : request.inheritedFds) posix_spawn_file_actions_adddup2(&actions, fd, fd);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  for (int blocked : request.blockedSignals) sigaddset(&none, blocked);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv{request.path};
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  auto argvPointers = pointers(argv);
  std::vector<std::string> environment;
  std::vector<char*> environmentPointers;
  char** envp = environ;
  if (request.environment) {
    environment = *request.environment;
    environmentPointers = pointers(environment);
    envp = environmentPointers.data();
  }

  pid_t pid = -1;
  bool searchPath = request.path.find('/') == std::string::npos;
  int failure = searchPath ? ::posix_spawnp(&pid, request.path.c_str(), &actions, &attributes, argvPointers.data(), envp)
                           : ::posix_spawn(&pid, request.path.c_str(), &actions, &attributes, argvPointers.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) return fail(("spawn " + request.path).c_str(), failure);

  closeIfOpen(inputPipe[0]);
  closeIfOpen(outputPipe[1]);
  closeIfOpen(errorPipe[1]);
  return SpawnedChild{pid, inputPipe[1], outputPipe[0], errorPipe[0]};
}

std::optional<SpawnedEncoder> spawnEncoder(const EncoderSpawnRequest& request, std::string& error) {
  if (request.sharedMemory && (request.poolSlots == 0 || request.poolSlots > FramePool::kMaximumSlots)) {
    error = "frame pool: 1 to 64 slots";
    return std::nullopt;
  }
  FramePoolChoice choice = chooseFramePool(request.sharedMemory, request.poolSlots, request.notices);
  SpawnRequest process = request.process;
  if (choice.pool) {
    auto arguments = choice.pool->encoderArguments();
    process.arguments.insert(process.arguments.end(), arguments.begin(), arguments.end());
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
