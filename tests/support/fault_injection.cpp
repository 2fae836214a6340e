/*
 * Creates fault conditions around the encoder with system tools and Linux calls. Some helpers
 * rewrite EncoderOptions so that a wrapper program starts the encoder with a limit, another
 * identity or a fixed CPU; nothing of the encoder runs until the caller starts it with the
 * returned options. The limit and identity helpers first try their wrapper on a harmless program,
 * so a machine that cannot do it yields a reason instead of a puzzling encoder failure. The rest
 * work on a process that already runs, by pid, or on a file system's free space.
 */
#include "support/fault_injection.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zorvane-client/child_process.h"

namespace zorvane::test {
namespace {

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Runs a tool to its end with no input and our output; its exit status, or
// -1 when it could not run or died by a signal.
int runTool(const std::string& path, std::vector<std::string> arguments) {
  client::SpawnRequest request;
  request.path = path;
  request.arguments = std::move(arguments);
  request.pipeInput = false;
  request.pipeOutput = false;
  std::string ignored;
  auto child = client::spawnChild(request, ignored);
  if (!child) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child ends; giving up on EINTR would leave the
  // child unreaped and its status lost.
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The wrapped program goes after "--" so that no argument of ours reads as an
// option of the wrapper; env would still take a word with '=' for a variable.
std::optional<EncoderOptions> wrapped(EncoderOptions options, const char* wrapper,
                                      std::vector<std::string> wrapperArguments, std::string& why) {
  std::string program = options.path.empty() ? builtEncoderPath() : options.path;
  if (program.find('=') != std::string::npos) {
    why = "the encoder's path holds '=': " + program;
    return std::nullopt;
  }
  // With limit "--nofile=7" and encoder arguments A B, prlimit receives: --nofile=7 -- program A
  // B. The old path and arguments are copied here before the lines below overwrite them.
  wrapperArguments.push_back("--");
  wrapperArguments.push_back(program);
  wrapperArguments.insert(wrapperArguments.end(), options.arguments.begin(), options.arguments.end());
  options.path = wrapper;
  options.arguments = std::move(wrapperArguments);
  return options;
}

}  // namespace

std::string builtEncoderPath() {
#ifdef ZORVANE_ENCODER_PATH
  return ZORVANE_ENCODER_PATH;
#else
  return "zorvane-encoder";
#endif
}

std::optional<EncoderOptions> withResourceLimit(EncoderOptions options, const std::string& limit, std::string& why) {
  if (runTool(kPrlimit, {limit, "--", "/bin/true"}) != 0) {
    why = std::string(kPrlimit) + " cannot start a program with " + limit;
    return std::nullopt;
  }
  return wrapped(std::move(options), kPrlimit, {limit}, why);
}

std::optional<EncoderOptions> asUser(EncoderOptions options, uid_t uid, gid_t gid, std::string& why) {
  std::vector<std::string> identity = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                       "--clear-groups"};
  std::vector<std::string> probe = identity;
  probe.insert(probe.end(), {"--", "/bin/true"});
  if (runTool(kSetpriv, probe) != 0) {
    why = std::string(kSetpriv) + " cannot start a program as uid " + std::to_string(uid);
    return std::nullopt;
  }
  // Every directory above the binary must let that user through too.
  std::vector<std::string> check = identity;
  // The check runs under the target identity, since the caller's own access says nothing about
  // that user's. It must read options.path before options is moved into wrapped().
  check.insert(check.end(), {"--", "/usr/bin/test", "-x", options.path.empty() ? builtEncoderPath() : options.path});
  if (runTool(kSetpriv, check) != 0) {
    why = "uid " + std::to_string(uid) + " may not run the encoder";
    return std::nullopt;
  }
  return wrapped(std::move(options), kSetpriv, std::move(identity), why);
}

bool setSoftLimit(pid_t pid, int resource, rlim_t value, std::string& why) {
  // In C++, glibc declares prlimit() with this enum for the resource, and an int does not convert
  // to it implicitly.
  auto which = static_cast<__rlimit_resource>(resource);
  rlimit current{};
  if (::prlimit(pid, which, nullptr, &current) != 0) {
    why = std::string("prlimit: ") + std::strerror(errno);
    return false;
  }
  // The hard limit just read is written back unchanged. A value above it makes the second call
  // fail, which is reported through why.
  rlimit wanted{value, current.rlim_max};
  if (::prlimit(pid, which, &wanted, nullptr) != 0) {
    why = std::string("prlimit: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool setFileSizeLimit(pid_t pid, rlim_t bytes, std::string& why) { return setSoftLimit(pid, RLIMIT_FSIZE, bytes, why); }

std::vector<EncoderEvent> allEvents(EncoderProcess& encoder) {
  // Skipped events were read earlier than anything nextEvent() can still return, so they go first
  // to keep the order.
  std::vector<EncoderEvent> events = encoder.takeSkipped();
  while (auto event = encoder.nextEvent(std::chrono::milliseconds(0))) events.push_back(std::move(*event));
  return events;
}

std::optional<int> openDescriptorCount(pid_t pid) {
  std::error_code failure;
  // The error_code overload turns a vanished process into an absent result; the plain constructor
  // would throw.
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", failure);
  if (failure) return std::nullopt;
  int count = 0;
  for (auto entry = entries; entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
    if (failure) return std::nullopt;
    ++count;
  }
  return count;
}

TmpfsMount::TmpfsMount(const std::string& directory, std::size_t bytes) : directory_(directory) {
  // Mode 0777 lets an encoder started under another uid create files here.
  std::string data = "size=" + std::to_string(bytes) + ",mode=0777";
  if (::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    error_ = "mount -t tmpfs on " + directory + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // After a failed mount, unmounting could detach some other file system mounted on the same
  // directory.
  if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
}

bool fillFileSystem(const std::string& file, std::size_t leaveFree, std::string& why) {
  // O_EXCL makes an existing file an error, so nothing is overwritten. The file stays afterwards
  // and holds the space until the caller deletes it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = "open " + file + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> zeros(4096, 0);
  bool ok = true;
  while (true) {
    struct statvfs space {};
    if (::fstatvfs(fd, &space) != 0) {
      why = std::string("fstatvfs: ") + std::strerror(errno);
      ok = false;
      break;
    }
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize.
    std::size_t free = static_cast<std::size_t>(space.f_bavail) * space.f_frsize;
    if (free <= leaveFree) break;
    // With 4096-byte blocks, 12288 free and leaveFree 5000, the writes are 4096 and then 3192
    // bytes. The second still takes a whole block, so 4096 remain and the loop ends.
    std::size_t chunk = std::min(zeros.size(), free - leaveFree);
    if (::write(fd, zeros.data(), chunk) <= 0) {
      why = "filling " + file + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

EncoderOptions onOneCpu() {
  cpu_set_t allowed;
  int cpu = 0;
  // CPU 0 may be outside the allowed set, as in a container: a mask of 2 and 3 gives "-c 2".
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  }
  EncoderOptions options = EncoderProcess::withToken();
  options.path = "/usr/bin/taskset";
  options.arguments = {"-c", std::to_string(cpu), builtEncoderPath()};
  return options;
}

}  // namespace zorvane::test
