// The writes that turn a fragmented take into a plain movie, in the one
// order that keeps the file readable after a power cut at any point:
//
//   1. cut off anything after the last whole fragment;
//   2. write the index after it, typed "free", so no reader sees it yet;
//   3. fdatasync, so the index is on disk before anything points to it;
//   4. name it "moov" (4 bytes): the first moov still comes first, and the
//      recovery reader stops at the second, so the file still reads as
//      fragments;
//   5. write the 64-bit mdat header over the reserved free (16 bytes): it
//      spans and hides the first moov and every fragment, leaving the index
//      as the only moov;
//   6. fsync.
//
// Nothing is moved or copied: the index points at the samples where the
// fragments put them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/status.h"

namespace zorvane {

enum class CommitStep { kTruncated = 1, kIndexWritten, kIndexSynced, kIndexNamed, kFragmentsHidden, kSynced };

// `fragmentsEnd` is where the last whole fragment ends; `index` a whole moov.
// `stopAfter` ends the work after that step, as a crash there would (tests).
Status commitMovieIndex(int fd, std::uint64_t fragmentsEnd, std::span<const std::uint8_t> index,
                        std::optional<CommitStep> stopAfter = std::nullopt);

// pwrite until all is written, or the errno of the failure.
Status writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

}  // namespace zorvane
