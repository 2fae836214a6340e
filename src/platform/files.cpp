#include "platform/files.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#include <linux/fs.h>
#endif

namespace zorvane {
namespace {

int renameNoReplace(const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  // Older C libraries lack the wrapper though the kernel has the call.
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#endif
}

// link refuses an existing name just as RENAME_NOREPLACE does; for a moment
// the file has both names, which is harmless for a file nobody else writes.
Status linkThenUnlink(const char* from, const char* to) {
  if (::link(from, to) != 0) return Status::fromErrno(errno);
  if (::unlink(from) != 0) {
    int error = errno;
    ::unlink(to);  // the name we just made: leave things as they were
    return Status::fromErrno(error);
  }
  return Status{};
}

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status moveNoReplace(const std::string& from, const std::string& to) {
  if (renameNoReplace(from.c_str(), to.c_str()) != 0) {
    // EINVAL: this file system does not know the flag; ENOSYS: the kernel.
    if (errno != EINVAL && errno != ENOSYS) return Status::fromErrno(errno);
    Status linked = linkThenUnlink(from.c_str(), to.c_str());
    if (!linked.ok()) return linked;
  }
  // The file is at its new name whatever the sync says; reporting a failure
  // now would send the caller looking for it where it no longer is.
  syncDirectory(directoryOf(to));
  return Status{};
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Status::fromErrno(errno);
  return Status{};
}

}  // namespace zorvane
