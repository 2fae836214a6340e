/*
 * Appends a movie index to a file of fragments and switches the file over to it, with a retrying
 * positional write as the building block. The index goes in under a harmless type, is synced, and
 * gets its real type before the fragments are hidden. The order of these writes is what keeps the
 * file readable in between, so they must not be rearranged.
 */
#include "mp4/movie_commit.h"

#include <array>
#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "mp4/mp4_layout.h"

namespace zorvane {

Status writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    // An interrupted write transferred nothing, so it is repeated from the same position.
    if (written < 0 && errno == EINTR) continue;
    // A file-size limit shows as EFBIG after a short write, a full disk as
    // ENOSPC; a write of nothing would loop for ever.
    if (written <= 0) return Status::fromErrno(written < 0 ? errno : EIO);
    done += static_cast<std::size_t>(written);
  }
  return Status{};
}

namespace {

constexpr std::array<std::uint8_t, 4> kFree{'f', 'r', 'e', 'e'};
constexpr std::array<std::uint8_t, 4> kMoov{'m', 'o', 'o', 'v'};

Status syncData(int fd) { return ::fdatasync(fd) == 0 ? Status{} : Status::fromErrno(errno); }

}  // namespace

Status commitMovieIndex(int fd, std::uint64_t fragmentsEnd, std::span<const std::uint8_t> index,
                        std::optional<CommitStep> stopAfter) {
  // Without a stopAfter this is false for each step, and the commit runs to its end.
  auto stopsAfter = [&](CommitStep step) { return stopAfter && *stopAfter == step; };
  // The index is written in pieces split at bytes 4 and 8, so it must at least hold a box header.
  if (index.size() < 8 || fragmentsEnd < mp4::kMovieOffset) return Status{-EINVAL};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return Status::fromErrno(errno);
  if (static_cast<std::uint64_t>(info.st_size) != fragmentsEnd && ::ftruncate(fd, static_cast<off_t>(fragmentsEnd)) != 0)
    return Status::fromErrno(errno);
  if (stopsAfter(CommitStep::kTruncated)) return Status{};

  // The index's own size goes first, then "free" in place of its type, then the rest from byte 8.
  // Readers can thus step over a box of the right length.
  Status written = writeAllAt(fd, index.first(4), fragmentsEnd);
  if (written.ok()) written = writeAllAt(fd, kFree, fragmentsEnd + 4);
  if (written.ok()) written = writeAllAt(fd, index.subspan(8), fragmentsEnd + 8);
  if (!written.ok()) {
    // Leave the fragments as they were, so the file still plays as one.
    (void)::ftruncate(fd, static_cast<off_t>(fragmentsEnd));
    return written;
  }
  if (stopsAfter(CommitStep::kIndexWritten)) return Status{};

  // From here on a failure returns without cutting the index off again.
  if (Status synced = syncData(fd); !synced.ok()) return synced;
  if (stopsAfter(CommitStep::kIndexSynced)) return Status{};

  if (Status named = writeAllAt(fd, kMoov, fragmentsEnd + 4); !named.ok()) return named;
  if (stopsAfter(CommitStep::kIndexNamed)) return Status{};

  // The header is built from fragmentsEnd so that its box ends where the index begins.
  auto header = mp4::spanningMediaHeader(fragmentsEnd);
  if (Status hidden = writeAllAt(fd, header, mp4::kReservedOffset); !hidden.ok()) return hidden;
  if (stopsAfter(CommitStep::kFragmentsHidden)) return Status{};

  if (::fsync(fd) != 0) return Status::fromErrno(errno);
  return Status{};
}

}  // namespace zorvane
