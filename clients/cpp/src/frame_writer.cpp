/*
 * Sends frames to a descriptor, either as a header and pixels or, with a pool, as a short slot
 * announcement. On a pipe the header of a large frame may be spliced from a memfd page, which the
 * pipe refers to instead of copying. `written_` and `headerEnd_` therefore track when that page
 * may be reused, and this writer must be the pipe's only one for the count to hold.
 */
#include "zorvane-client/frame_writer.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorvane-client/child_process.h"
#include "zorvane-client/records.h"

namespace zorvane::client {

FrameWriter::FrameWriter(int fd) : fd_(fd) {
  struct stat status {};
  // Anything but a pipe gets no header page and so plain writes.
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  page_ = ::memfd_create("zorvane-frame-header", MFD_CLOEXEC);
  if (page_ >= 0 && ::ftruncate(page_, 4096) != 0) {
    ::close(page_);
    page_ = -1;
  }
}

FrameWriter::~FrameWriter() {
  if (page_ >= 0) ::close(page_);
}

// Rewriting the page while the pipe still holds it would change a header not yet read. With
// `headerEnd_` at 20 and `written_` at 1020, 1000 unread bytes mean the header is gone; 1001 mean
// its last byte is still there.
bool FrameWriter::headerPageFree() const {
  if (!headerEnd_) return true;
  int unread = 0;
  // An unknown fill level counts as busy, which only costs a plain write.
  if (::ioctl(fd_, FIONREAD, &unread) != 0) return false;
  return static_cast<std::uint64_t>(unread) <= written_ - *headerEnd_;
}

bool FrameWriter::writeBytes(std::span<const std::uint8_t> bytes) {
  if (!writeFully(fd_, bytes.data(), bytes.size())) return false;
  written_ += bytes.size();
  return true;
}

bool FrameWriter::write(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
  std::size_t spliced = 0;
  if (page_ >= 0 && payload.size() >= kSpliceFrom && headerPageFree() &&
      ::pwrite(page_, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size())) {
    loff_t from = 0;
    ssize_t count;
    do {
      count = ::splice(page_, &from, fd_, nullptr, header.size(), 0);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
      spliced = static_cast<std::size_t>(count);
      written_ += spliced;
      // Set after a short splice too, since even part of the page in the pipe forbids reuse.
      headerEnd_ = written_;
    } else if (count < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      ::close(page_);  // this output takes no splice: plain writes from now on
      page_ = -1;
    } else if (count < 0) {
      return false;
    }
  }
  // Sends whatever splice did not take: all of the header, its rest after a short splice, or
  // nothing.
  return writeBytes(header.subspan(spliced)) && writeBytes(payload);
}

bool FrameWriter::writeFrame(FramePool* pool, std::uint16_t width, std::uint16_t height, std::uint64_t id,
                             std::span<const std::uint8_t> rgba, std::chrono::milliseconds slotWait) {
  if (pool) {
    auto announcement = pool->stage(width, height, id, rgba, slotWait);
    // A refused stage writes nothing and returns false, with its reason in errno.
    return announcement && writeBytes(*announcement);
  }
  return write(recordHeader(static_cast<std::uint32_t>(rgba.size()), width, height, id), rgba);
}

}  // namespace zorvane::client
