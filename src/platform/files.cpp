#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/types.h>

#ifndef RENAME_NOREPLACE
#include <linux/fs.h>
#endif

namespace zorvane {
namespace {

int renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(fromDirectory, from, toDirectory, to, RENAME_NOREPLACE);
#else
  // Older C libraries lack the wrapper though the kernel has the call.
  return static_cast<int>(::syscall(SYS_renameat2, fromDirectory, from, toDirectory, to, RENAME_NOREPLACE));
#endif
}

// link refuses an existing name just as RENAME_NOREPLACE does; for a moment
// the file has both names, which is harmless for a file nobody else writes.
Status linkThenUnlink(int fromDirectory, const char* from, int toDirectory, const char* to) {
  if (::linkat(fromDirectory, from, toDirectory, to, 0) != 0) return Status::fromErrno(errno);
  if (::unlinkat(fromDirectory, from, 0) != 0) {
    int error = errno;
    ::unlinkat(toDirectory, to, 0);  // the name we just made: leave things as they were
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

// An O_PATH descriptor cannot be fsynced; one opened through it can.
void syncDirectoryAt(int directory, const char* path) {
  int fd = ::openat(directory, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status move(int fromDirectory, const std::string& from, int toDirectory, const std::string& to) {
  if (renameNoReplace(fromDirectory, from.c_str(), toDirectory, to.c_str()) != 0) {
    // EINVAL: this file system does not know the flag; ENOSYS: the kernel.
    if (errno != EINVAL && errno != ENOSYS) return Status::fromErrno(errno);
    Status linked = linkThenUnlink(fromDirectory, from.c_str(), toDirectory, to.c_str());
    if (!linked.ok()) return linked;
  }
  return Status{};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> openDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::fromErrno(errno);
  return UniqueFd(fd);
}

std::optional<std::string> directoryPath(int directory) {
  char target[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(directory);
  ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
  if (length <= 0 || target[0] != '/') return std::nullopt;
  std::string path(target, static_cast<std::size_t>(length));
  // The kernel's mark of a directory that no longer has a name.
  struct stat info {};
  if (::fstat(directory, &info) != 0 || info.st_nlink == 0) return std::nullopt;
  if (path.ends_with(" (deleted)")) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino) {
      return std::nullopt;
    }
  }
  return path;
}

Status moveNoReplace(const std::string& from, const std::string& to) {
  Status moved = move(AT_FDCWD, from, AT_FDCWD, to);
  if (!moved.ok()) return moved;
  // The file is at its new name whatever the sync says; reporting a failure
  // now would send the caller looking for it where it no longer is.
  syncDirectoryAt(AT_FDCWD, directoryOf(to).c_str());
  return Status{};
}

Status moveNoReplaceAt(int directory, const std::string& from, const std::string& to) {
  Status moved = move(directory, from, directory, to);
  if (!moved.ok()) return moved;
  syncDirectoryAt(directory, ".");
  return Status{};
}

bool pathExists(const std::string& path) { return existsAt(AT_FDCWD, path); }

bool existsAt(int directory, const std::string& name) {
  struct stat info {};
  return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Status removeFile(const std::string& path) { return removeAt(AT_FDCWD, path); }

Status removeAt(int directory, const std::string& name) {
  if (::unlinkat(directory, name.c_str(), 0) != 0) return Status::fromErrno(errno);
  return Status{};
}

namespace {

std::string descriptorLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// copy_file_range shares or copies blocks in the kernel where it can; plain
// reads and writes do the rest.
Status copyBytes(int from, int to, off_t size) {
  off_t done = 0;
  while (done < size) {
    off_t in = done;
    off_t out = done;
    ssize_t copied = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - done), 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (copied < 0) return Status::fromErrno(errno);
    if (copied == 0) return Status{-EIO};  // the file shrank under the copy
    done += copied;
  }
  std::vector<char> buffer(1 << 20);
  while (done < size) {
    ssize_t got = ::pread(from, buffer.data(), buffer.size(), done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Status::fromErrno(got < 0 ? errno : EIO);
    ssize_t put = 0;
    while (put < got) {
      ssize_t written = ::pwrite(to, buffer.data() + put, static_cast<std::size_t>(got - put), done + put);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return Status::fromErrno(written < 0 ? errno : EIO);
      put += written;
    }
    done += got;
  }
  return Status{};
}

}  // namespace

Result<UniqueFd> reopenForReading(int fd) {
  // The magic link opens the file itself, not whatever its name leads to now.
  int opened = ::open(descriptorLink(fd).c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) opened = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (opened < 0) return Status::fromErrno(errno);
  return UniqueFd(opened);
}

bool namesFile(int directory, const std::string& name, int fd) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

Status linkOpenFile(int fd, int directory, const std::string& name) {
  // Through /proc, any user may link a file it has open; AT_EMPTY_PATH
  // needs a capability most processes lack. Neither brings back a file
  // whose last name is gone.
  if (::linkat(AT_FDCWD, descriptorLink(fd).c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    int error = errno;
    if (error == EEXIST || ::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) != 0) {
      return Status::fromErrno(error);
    }
  }
  syncDirectoryAt(directory, ".");
  return Status{};
}

Status copyOpenFile(int fd, int directory, const std::string& name) {
  struct stat source {};
  if (::fstat(fd, &source) != 0) return Status::fromErrno(errno);
  int copy = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (copy < 0) return Status::fromErrno(errno);
  Status copied = copyBytes(fd, copy, source.st_size);
  if (copied.ok() && ::fsync(copy) != 0) copied = Status::fromErrno(errno);
  if (!copied.ok()) {
    // Only the file made here goes, should the name lead elsewhere by now.
    if (namesFile(directory, name, copy)) ::unlinkat(directory, name.c_str(), 0);
    ::close(copy);
    return copied;
  }
  ::close(copy);
  syncDirectoryAt(directory, ".");
  return Status{};
}

}  // namespace zorvane
