#include "mp4/movie_recovery.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "mp4/movie_commit.h"
#include "mp4/movie_scan.h"
#include "version.h"

namespace zorvane {
namespace {

RecoveryResult failed(std::string error) { return RecoveryResult{std::nullopt, std::move(error)}; }

std::string describe(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The folder a name lands in, as rename sees it.
std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What would make the final move fail, found before the staging file is
// changed: a destination that exists or ends in a slash, a folder that is
// missing or not writable, or one on another file system (a move there
// would be a copy, which recovery does not make).
std::optional<std::string> destinationProblem(const std::string& destination, const struct stat& staging) {
  if (destination.empty() || destination.back() == '/') return destination + " does not name a file";
  if (pathExists(destination)) return destination + " already exists; choose another destination";
  std::string folder = folderOf(destination);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return describe("cannot use the folder " + folder, errno);
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return describe("cannot write in " + folder, errno);
  if (info.st_dev != staging.st_dev)
    return destination + " is on another file system than the staging file; choose a destination beside it";
  return std::nullopt;
}

// The encoder's staging names, DEST.ID.partial and ID.partial, all end so.
// A finished movie is a staging file only under such a name (a take killed
// between its finish and its move): anywhere else it is a saved movie, and
// moving it would only take it from where its owner put it.
bool isStagingName(const std::string& path) {
  constexpr std::string_view kSuffix = ".partial";
  std::string_view name = std::string_view(path).substr(path.find_last_of('/') + 1);
  return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

}  // namespace

RecoveryResult recoverMovie(const std::string& staging, const std::string& destination) {
  int fd = ::open(staging.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(describe("cannot open " + staging, errno));
  // Closing drops the lock too, after the move.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(describe("cannot read " + staging, errno));
  if (!S_ISREG(info.st_mode)) return failed(staging + " is not a regular file");
  // A running take holds this lock on its staging file until it has moved
  // it: recovering it then would put an index where the next fragment goes.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return failed(staging + " belongs to a take that is still recording; left untouched");
    return failed(describe("cannot lock " + staging, errno));
  }
  // The name may have been given to another file between the open and the
  // lock (a take that finished and moved it away, say).
  struct stat named {};
  if (::lstat(staging.c_str(), &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino)
    return failed(staging + " changed while it was opened; run again");
  if (auto problem = destinationProblem(destination, info)) return failed(*problem);

  FileSource source(fd, static_cast<std::uint64_t>(info.st_size));
  ScanResult scan = scanMovie(source);
  if (!scan.movie) return failed("cannot recover " + staging + ": " + scan.error);
  ScannedMovie& movie = *scan.movie;
  if (movie.finished && !isStagingName(staging))
    return failed(staging + " is a finished movie, not a staging file (DEST.ID.partial); left untouched");

  if (!movie.finished) {
    movie.track.encoder = std::string("zorvane-encoder ") + kVersion;
    if (movie.track.creationTime == 0) movie.track.creationTime = mp4::movieTime(std::time(nullptr));
    std::vector<std::uint8_t> index = mp4::movieIndex(movie.track, movie.samples, movie.duration);
    Status committed = commitMovieIndex(fd, movie.fragmentsEnd, index);
    if (!committed.ok()) return failed(describe("cannot write the index into " + staging, -committed.code));
  }
  Status moved = moveNoReplace(staging, destination);
  if (!moved.ok()) {
    return failed(describe("cannot move " + staging + " to " + destination, -moved.code) +
                  (movie.finished ? "" : " (the staging file is now a complete movie)"));
  }
  return RecoveryResult{
      RecoveredMovie{destination, movie.frames, static_cast<double>(movie.duration) / mp4::kTimescale}, ""};
}

}  // namespace zorvane
