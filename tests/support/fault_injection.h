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

// The same options, but the encoder starts under a resource limit, set by
// prlimit(1) before it execs the encoder, as a shell's ulimit would:
// `limit` is one prlimit option such as "--nofile=7". Absent, with the
// reason, when prlimit is missing or cannot set it.
std::optional<EncoderOptions> withResourceLimit(EncoderOptions options, const std::string& limit, std::string& why);

// A token's options, but the encoder and all its threads run on the first
// CPU this test may use (taskset(1)): its encoders, reader and loop take
// turns, as on the busiest machine.
EncoderOptions onOneCpu();

// The same options, but the encoder runs as uid/gid with no supplementary
// groups, through setpriv(1). Absent, with the reason, when that cannot be.
std::optional<EncoderOptions> asUser(EncoderOptions options, uid_t uid, gid_t gid, std::string& why);

// The soft RLIMIT_FSIZE of a running process (prlimit(2)); the hard limit is
// left alone, so the soft one can be raised again. False, with the reason.
bool setFileSizeLimit(pid_t pid, rlim_t bytes, std::string& why);
// The same for any resource (RLIMIT_AS, RLIMIT_NPROC, ...).
bool setSoftLimit(pid_t pid, int resource, rlim_t value, std::string& why);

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
