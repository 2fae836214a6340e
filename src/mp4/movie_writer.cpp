#include "mp4/movie_writer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "mp4/avc_config.h"
#include "mp4/fragment_syncer.h"
#include "mp4/movie_commit.h"
#include "mp4/mp4_layout.h"
#include "version.h"

namespace zorvane {
namespace {

// One trun entry is 32 bits of duration.
constexpr std::int64_t kMaxSampleDuration = std::numeric_limits<std::uint32_t>::max();

// Removes the file create() made when a later step fails, but only if the
// name still leads to that very file.
void removeCreated(int directory, const std::string& name, int fd) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) ::unlinkat(directory, name.c_str(), 0);
}

// writev until everything is written at `offset`; iovecs are consumed.
Status writeAllVectors(int fd, std::vector<iovec>& parts, std::uint64_t offset) {
  std::size_t first = 0;
  while (first < parts.size()) {
    int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    ssize_t written = ::pwritev(fd, parts.data() + first, count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Status::fromErrno(written < 0 ? errno : EIO);
    offset += static_cast<std::uint64_t>(written);
    auto left = static_cast<std::size_t>(written);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (left > 0) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return Status{};
}

}  // namespace

struct MovieWriter::Impl {
  struct Gathered {
    // Shares the encoder's bytes: gathering copies nothing.
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::int64_t decodeTime = 0;
    std::int64_t duration = 0;
    bool keyframe = false;
    std::uint32_t compositionOffset = 0;
  };

  int fd = -1;
  // The take's claim on its file, for a recovery tool run by mistake on a
  // live take: an flock on the file's open description, held by this
  // duplicate after finish() closes fd, so it covers the move into place
  // too, and gone with the process however it ends.
  int lockFd = -1;
  // Names each written fragment once it is on disk; stopped before fd closes.
  std::unique_ptr<FragmentSyncer> syncer;
  mp4::Track track;
  std::vector<std::vector<std::uint8_t>> parameterSets;
  // Samples of the fragments on disk, and where the last whole one ends.
  std::vector<mp4::Sample> onDisk;
  std::uint64_t fragmentsEnd = 0;
  // Where the pictures on disk stop being shown: the latest end of one, each
  // shown at least as long as it lasts in decode order.
  std::int64_t onDiskShownEnd = 0;
  // Where each written fragment starts and how many samples came before it.
  struct Fragment {
    std::uint64_t start;
    std::size_t samplesBefore;
  };
  std::vector<Fragment> fragments;
  std::uint32_t sequence = 1;
  // The fragment being gathered.
  std::vector<Gathered> gathered;
  std::size_t gatheredBytes = 0;
  std::int64_t lastDecodeTime = -1;
  std::int64_t lastDuration = 1;
  // Once a sample has a composition offset, every fragment carries them.
  bool compositionOffsets = false;
  // The largest offset so far, which bounds how far a picture's presentation
  // lies after its decode time.
  std::int64_t largestOffset = 0;
  bool writing = true;
  bool ended = false;
  // Once ended: how many samples the index takes, and where the movie ends.
  std::int64_t keptCount = 0;
  std::int64_t keptEnd = 0;

  ~Impl() {
    (void)closeFile();
    releaseLock();
  }

  // Once the file is closed, this lets the lock go.
  void releaseLock() {
    if (lockFd >= 0) ::close(std::exchange(lockFd, -1));
  }

  // Waits for the fragments written so far to be named. One that could not
  // be is cut off with everything after it: the file then ends with the last
  // fragment a reader sees.
  Status settle() {
    if (!syncer) return Status{};
    FragmentSyncer::Outcome outcome = syncer->drain();
    if (outcome.status.ok()) return Status{};
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      if (!outcome.failedAt || fragments[i].start != *outcome.failedAt) continue;
      onDisk.resize(fragments[i].samplesBefore);
      onDiskShownEnd = shownEnd(onDisk);
      fragmentsEnd = fragments[i].start;
      fragments.resize(i);
      (void)::ftruncate(fd, static_cast<off_t>(fragmentsEnd));
      break;
    }
    return outcome.status;
  }

  Status closeFile() {
    syncer.reset();
    if (fd < 0) return Status{};
    int closing = std::exchange(fd, -1);
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(closing) != 0 && errno != EINTR) return Status::fromErrno(errno);
    return Status{};
  }

  // The gathered samples stay for preserve(), which may still get them out.
  Status fail(Status status) {
    writing = false;
    return status;
  }

  std::int64_t totalSamples() const { return static_cast<std::int64_t>(onDisk.size() + gathered.size()); }

  std::int64_t decodeTimeAt(std::int64_t index) const {
    auto onDiskCount = static_cast<std::int64_t>(onDisk.size());
    return index < onDiskCount ? onDisk[static_cast<std::size_t>(index)].time
                               : gathered[static_cast<std::size_t>(index - onDiskCount)].decodeTime;
  }

  std::int64_t offsetAt(std::int64_t index) const {
    auto onDiskCount = static_cast<std::int64_t>(onDisk.size());
    return index < onDiskCount ? onDisk[static_cast<std::size_t>(index)].compositionOffset
                               : gathered[static_cast<std::size_t>(index - onDiskCount)].compositionOffset;
  }

  std::int64_t presentationAt(std::int64_t index) const {
    return decodeTimeAt(index) + offsetAt(index) - track.presentationDelay;
  }

  // Writes the first `count` gathered samples as one fragment: moof typed
  // "free" and the mdat in one vectored write; the syncer makes it a moof
  // once it is on disk. A fragment torn by a crash stays a free box that
  // every reader skips.
  Status writeFragment(std::size_t count) {
    if (count == 0) return Status{};
    if (Status synced = syncer->failure(); !synced.ok()) return synced;
    std::vector<mp4::Sample> samples;
    samples.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Gathered& sample = gathered[i];
      samples.push_back(mp4::Sample{0, static_cast<std::uint32_t>(sample.data->size()), sample.decodeTime,
                                    static_cast<std::uint32_t>(std::clamp<std::int64_t>(sample.duration, 1, kMaxSampleDuration)),
                                    sample.keyframe, sample.compositionOffset});
    }
    std::vector<std::uint8_t> header = mp4::fragmentHeader(sequence, samples, compositionOffsets);
    std::uint64_t offset = fragmentsEnd + header.size();
    for (mp4::Sample& sample : samples) {
      sample.offset = offset;
      offset += sample.size;
    }
    std::vector<iovec> parts;
    parts.reserve(count + 1);
    parts.push_back(iovec{header.data(), header.size()});
    for (std::size_t i = 0; i < count; ++i)
      parts.push_back(iovec{const_cast<std::uint8_t*>(gathered[i].data->data()), gathered[i].data->size()});

    Status written = writeAllVectors(fd, parts, fragmentsEnd);
    if (!written.ok()) {
      // Cut the torn fragment off, so that whatever comes next (an index
      // over the fragments before it) starts where they end.
      (void)::ftruncate(fd, static_cast<off_t>(fragmentsEnd));
      return written;
    }
    syncer->submit(fragmentsEnd);
    fragments.push_back(Fragment{fragmentsEnd, onDisk.size()});
    for (const mp4::Sample& sample : samples)
      onDiskShownEnd = std::max(onDiskShownEnd, sample.time + sample.compositionOffset - track.presentationDelay +
                                                    static_cast<std::int64_t>(sample.duration));
    onDisk.insert(onDisk.end(), samples.begin(), samples.end());
    fragmentsEnd = offset;
    ++sequence;
    for (std::size_t i = 0; i < count; ++i) gatheredBytes -= gathered[i].data->size();
    gathered.erase(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(count));
    return Status{};
  }

  void endAt(std::int64_t endTime) {
    ended = true;
    // The decode-order prefix up to the last picture shown before the end,
    // so that each kept picture has what it refers to. A movie needs one
    // sample: the first stays even if it is shown at or after the end, and
    // then lasts one tick.
    std::int64_t total = totalSamples();
    std::int64_t kept = 0;
    for (std::int64_t index = 0; index < total; ++index)
      if (presentationAt(index) < endTime) kept = index + 1;
    keptCount = std::max<std::int64_t>(kept, total > 0 ? 1 : 0);
    if (keptCount == 0) {
      keptEnd = 0;
    } else if (kept > 0) {
      keptEnd = std::max(endTime, decodeTimeAt(0) + 1);
    } else {
      keptEnd = std::max(presentationAt(0), decodeTimeAt(0)) + 1;
    }
  }

  // The end of the newest sample in decode order, or later where a picture
  // is shown after it.
  std::int64_t newestEnd() const {
    std::int64_t end = onDisk.empty() ? 0 : std::max(onDisk.back().time + onDisk.back().duration, onDiskShownEnd);
    if (gathered.empty()) return end;
    end = std::max(end, gathered.back().decodeTime + gathered.back().duration);
    for (const Gathered& sample : gathered)
      end = std::max(end, sample.decodeTime + sample.compositionOffset - track.presentationDelay + sample.duration);
    return end;
  }

  std::int64_t shownEnd(std::span<const mp4::Sample> samples) const {
    std::int64_t end = 0;
    for (const mp4::Sample& sample : samples)
      end = std::max(end, sample.time + sample.compositionOffset - track.presentationDelay +
                              static_cast<std::int64_t>(sample.duration));
    return end;
  }

  Status commit(std::int64_t count, std::int64_t end) {
    auto samples = std::span<const mp4::Sample>(onDisk).first(static_cast<std::size_t>(count));
    // The movie starts with its first sample's decode time, where the edit
    // list (if any) shows the first picture.
    auto duration = static_cast<std::uint64_t>(end - samples.front().time);
    std::vector<std::uint8_t> index = mp4::movieIndex(track, samples, duration);
    return commitMovieIndex(fd, fragmentsEnd, index);
  }
};

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(const std::string& path, const FormatDescription& format,
                                                         std::int64_t presentationDelay) {
  return create(AT_FDCWD, path, format, presentationDelay);
}

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(int directory, const std::string& path,
                                                         const FormatDescription& format,
                                                         std::int64_t presentationDelay) {
  if (format.width <= 0 || format.height <= 0 || format.width > 0xffff || format.height > 0xffff)
    return Status{-EINVAL};
  // A composition offset is 32 bits; the first sample's is the delay.
  if (presentationDelay < 0 || presentationDelay > kMaxSampleDuration) return Status{-EINVAL};
  auto avcConfig = buildAvcConfig(format);
  if (!avcConfig.ok()) return avcConfig.status();

  auto impl = std::make_unique<Impl>();
  impl->track.width = format.width;
  impl->track.height = format.height;
  impl->track.sampleDescription = mp4::sampleDescription(format.width, format.height, avcConfig.value());
  impl->track.creationTime = mp4::movieTime(std::time(nullptr));
  impl->track.encoder = std::string("zorvane-encoder ") + kVersion;
  impl->track.presentationDelay = presentationDelay;
  impl->compositionOffsets = presentationDelay > 0;
  impl->parameterSets = format.parameterSets;

  // O_EXCL with O_CREAT also refuses a symbolic link at path, dangling or not.
  impl->fd = ::openat(directory, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (impl->fd < 0) return Status::fromErrno(errno);
  // Not waiting: only a tool that opened the name in the moment since its
  // creation can hold it, and the take's queue must not wait on that tool.
  if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0 || (impl->lockFd = ::fcntl(impl->fd, F_DUPFD_CLOEXEC, 0)) < 0) {
    Status locked = Status::fromErrno(errno);
    removeCreated(directory, path, impl->fd);
    return locked;
  }

  std::vector<std::uint8_t> header = mp4::fileHeader();
  std::vector<std::uint8_t> movie = mp4::fragmentedMovie(impl->track);
  header.insert(header.end(), movie.begin(), movie.end());
  Status written = writeAllAt(impl->fd, header, 0);
  if (written.ok() && ::fdatasync(impl->fd) != 0) written = Status::fromErrno(errno);
  if (!written.ok()) {
    removeCreated(directory, path, impl->fd);
    return written;
  }
  impl->fragmentsEnd = header.size();
  impl->syncer = std::make_unique<FragmentSyncer>(impl->fd);
  return std::make_unique<MovieWriter>(std::move(impl));
}

MovieWriter::MovieWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MovieWriter::~MovieWriter() = default;

bool MovieWriter::isWriting() const { return impl_->writing; }

// A fragment is one write to the page cache; its sync runs beside the take's
// queue, so there is no backlog to wait for.
bool MovieWriter::isReadyForMoreMediaData() const { return impl_->writing && !impl_->ended; }

Status MovieWriter::append(const EncodedSample& sample, std::int64_t decodeTime, std::int64_t duration,
                           std::int64_t compositionOffset) {
  Impl& impl = *impl_;
  if (!impl.writing || impl.ended) return Status{status_code::kWriterNotWriting};
  if (!sample.dataReady() || sample.data->empty() || sample.data->size() > kMovieFragmentBytes || decodeTime < 0 ||
      duration <= 0 || duration > kMaxSampleDuration || compositionOffset < 0 || compositionOffset > kMaxSampleDuration)
    return impl.fail(Status{-EINVAL});
  // Pictures of another stream would not decode with this file's avcC.
  if (sample.format && sample.format->parameterSets != impl.parameterSets) return impl.fail(Status{-EINVAL});
  // Decode times must increase. A frame stamped no later than the one before
  // starts where that one was asked to end, so the earlier frame keeps the
  // time on screen it was given.
  if (decodeTime <= impl.lastDecodeTime) decodeTime = impl.lastDecodeTime + impl.lastDuration;
  impl.lastDecodeTime = decodeTime;
  impl.lastDuration = duration;
  if (compositionOffset != 0) impl.compositionOffsets = true;
  impl.largestOffset = std::max(impl.largestOffset, compositionOffset);

  if (!impl.gathered.empty()) {
    // Each sample lasts until the next one starts, in the fragments as in
    // the index.
    impl.gathered.back().duration = decodeTime - impl.gathered.back().decodeTime;
    bool full = decodeTime - impl.gathered.front().decodeTime >= kMovieFragmentSpan ||
                impl.gatheredBytes + sample.data->size() > kMovieFragmentBytes;
    if (sample.keyframe || full) {
      Status written = impl.writeFragment(impl.gathered.size());
      if (!written.ok()) return impl.fail(written);
    }
  }
  impl.gathered.push_back(
      Impl::Gathered{sample.data, decodeTime, duration, sample.keyframe, static_cast<std::uint32_t>(compositionOffset)});
  impl.gatheredBytes += sample.data->size();
  return Status{};
}

Status MovieWriter::endSession(std::int64_t endTime) {
  Impl& impl = *impl_;
  if (!impl.writing) return Status{status_code::kWriterNotWriting};
  impl.endAt(endTime);
  return Status{};
}

Status MovieWriter::finish(std::int64_t endTime) {
  Impl& impl = *impl_;
  Status ended = endSession(endTime);
  if (!ended.ok()) return ended;
  if (impl.keptCount == 0) return impl.fail(Status{-EINVAL});
  // Only the gathered samples the index takes need to reach the file; the
  // last of them lasts until the end.
  auto gatheredKept = static_cast<std::size_t>(impl.keptCount - static_cast<std::int64_t>(impl.onDisk.size()));
  if (impl.keptCount > static_cast<std::int64_t>(impl.onDisk.size())) {
    Impl::Gathered& last = impl.gathered[gatheredKept - 1];
    // Reordered pictures may end the movie before the last one's decode time.
    last.duration = std::max<std::int64_t>(impl.keptEnd - last.decodeTime, 1);
    Status written = impl.writeFragment(gatheredKept);
    if (!written.ok()) return impl.fail(written);
  }
  impl.gathered.clear();
  impl.gatheredBytes = 0;
  if (Status settled = impl.settle(); !settled.ok()) return impl.fail(settled);
  Status committed = impl.commit(impl.keptCount, impl.keptEnd);
  if (!committed.ok()) return impl.fail(committed);
  Status closed = impl.closeFile();
  impl.writing = false;
  return closed;
}

std::int64_t MovieWriter::sampleCount() const { return impl_->ended ? impl_->keptCount : impl_->totalSamples(); }

std::int64_t MovieWriter::finishedDuration() const { return impl_->ended ? impl_->keptEnd : impl_->newestEnd(); }

std::int64_t MovieWriter::samplesStartingIn(std::int64_t from, std::int64_t to) const {
  // Decode times only grow and no picture is shown later than the largest
  // offset after its decode time, so the count runs back from the newest
  // sample until none before could be shown from `from` on.
  const Impl& impl = *impl_;
  std::int64_t count = 0;
  for (std::int64_t index = sampleCount() - 1; index >= 0; --index) {
    if (impl.decodeTimeAt(index) + impl.largestOffset - impl.track.presentationDelay < from) break;
    const std::int64_t time = impl.presentationAt(index);
    if (time >= from && time < to) ++count;
  }
  return count;
}

int MovieWriter::fileDescriptor() const { return impl_->fd; }

bool MovieWriter::preserve() {
  Impl& impl = *impl_;
  // What is kept is the parent's to recover from here on, while the encoder
  // still runs.
  struct Release {
    Impl& impl;
    ~Release() { impl.releaseLock(); }
  } release{impl};
  if (impl.fd < 0) return !impl.onDisk.empty();
  if (!impl.gathered.empty()) (void)impl.writeFragment(impl.gathered.size());
  (void)impl.settle();
  impl.writing = false;
  impl.gathered.clear();
  impl.gatheredBytes = 0;
  // The index goes over every sample on disk, whatever end a session had.
  impl.ended = false;
  if (impl.onDisk.empty()) {
    (void)impl.closeFile();
    return false;
  }
  // Where the index does not fit, the fragments stay, and they play.
  (void)impl.commit(static_cast<std::int64_t>(impl.onDisk.size()), impl.newestEnd());
  (void)impl.closeFile();
  return true;
}

void MovieWriter::cancel() {
  Impl& impl = *impl_;
  impl.writing = false;
  impl.ended = false;  // the file holds what reached the disk
  impl.gathered.clear();
  impl.gatheredBytes = 0;
  (void)impl.settle();
  (void)impl.closeFile();
  impl.releaseLock();
}

}  // namespace zorvane
