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

}  // namespace zorvane
