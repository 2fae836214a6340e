// Putting the real encoder in a bad spot from the outside, for the fault
// tests: a small file system that fills up, a file-size limit, another user
// (so that directory permissions apply to it), and a count of its open
// descriptors. Everything here acts on a child we started, by its pid.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "support/encoder_process.h"

namespace zorvane::test {

// The encoder that EncoderProcess starts by default.
std::string builtEncoderPath();

// The same options, but the encoder is started through env(1) with SIGXFSZ
// ignored. An ignored disposition survives exec, and the harness resets every
// other one to its default; with it ignored, a write beyond the file-size
// limit fails with EFBIG instead of killing the process. Absent, with the
// reason, when env(1) is missing or cannot ignore signals.
std::optional<EncoderOptions> ignoringFileSizeSignal(EncoderOptions options, std::string& why);

// The same options, but the encoder runs as uid/gid with no supplementary
// groups, through setpriv(1). Absent, with the reason, when that cannot be.
std::optional<EncoderOptions> asUser(EncoderOptions options, uid_t uid, gid_t gid, std::string& why);

// The soft RLIMIT_FSIZE of a running process (prlimit(2)); the hard limit is
// left alone, so the soft one can be raised again. False, with the reason.
bool setFileSizeLimit(pid_t pid, rlim_t bytes, std::string& why);

// Every line the process wrote so far, in order: the ones waits skipped
// (taken out of skipped()) and the ones not read yet.
std::vector<EncoderEvent> allEvents(EncoderProcess& encoder);

// Entries of /proc/<pid>/fd; absent when the process is gone.
std::optional<int> openDescriptorCount(pid_t pid);

// A tmpfs of `bytes` mounted on an existing directory, unmounted (lazily, so
// a file still open elsewhere does not keep it) when this goes away.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& directory, std::size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string directory_;
  bool mounted_ = false;
  std::string error_;
};

// Writes a file of zeros that takes the space of `directory`'s file system
// until at most `leaveFree` bytes are left. False, with the reason.
bool fillFileSystem(const std::string& file, std::size_t leaveFree, std::string& why);

}  // namespace zorvane::test
