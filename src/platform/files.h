#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/status.h"

namespace zorvane {

// One open descriptor, closed when this goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The directory `path` names now, held by an O_PATH descriptor: names
// reached through it stay in that very directory even if it is renamed,
// replaced by a link or mounted over afterwards.
Result<UniqueFd> openDirectory(const std::string& path);
// Where that directory is now, as the kernel tells it; absent once it has
// been removed, or when the kernel cannot say.
std::optional<std::string> directoryPath(int directory);

// Moves a file without ever replacing one: renameat2(RENAME_NOREPLACE), or
// link + unlink where the file system lacks it. Fails with -EEXIST when `to`
// exists. On success the directory of `to` is fsynced, so the move survives a
// power cut.
Status moveNoReplace(const std::string& from, const std::string& to);
// The same between two names in one directory held open.
Status moveNoReplaceAt(int directory, const std::string& from, const std::string& to);
// Something exists at path (a link counts, whether or not it resolves).
bool pathExists(const std::string& path);
bool existsAt(int directory, const std::string& name);
Status removeFile(const std::string& path);
Status removeAt(int directory, const std::string& name);

// A descriptor of its own, for reading, on the file `fd` has open, even once
// that file has lost every name; a duplicate of `fd` where /proc is missing.
Result<UniqueFd> reopenForReading(int fd);
// Whether `name` in the directory (not following a link) is the very file
// `fd` has open: same device, same inode.
bool namesFile(int directory, const std::string& name, int fd);
// Gives the open file `fd` the name `name` as well, never replacing a file
// (-EEXIST), and fsyncs the directory. Fails once the file has no name left
// (-ENOENT), where /proc is missing, or where the file system has no links.
Status linkOpenFile(int fd, int directory, const std::string& name);
// Copies everything `fd` reads into a new file `name` (never replacing one),
// fsynced, as is its directory. A failed copy leaves no file behind.
Status copyOpenFile(int fd, int directory, const std::string& name);

}  // namespace zorvane
