#include "mp4/movie_recovery.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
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

}  // namespace

RecoveryResult recoverMovie(const std::string& staging, const std::string& destination) {
  if (pathExists(destination)) return failed(destination + " already exists; choose another destination");
  int fd = ::open(staging.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(describe("cannot open " + staging, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(describe("cannot read " + staging, errno));
  if (!S_ISREG(info.st_mode)) return failed(staging + " is not a regular file");

  FileSource source(fd, static_cast<std::uint64_t>(info.st_size));
  ScanResult scan = scanMovie(source);
  if (!scan.movie) return failed("cannot recover " + staging + ": " + scan.error);
  ScannedMovie& movie = *scan.movie;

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
