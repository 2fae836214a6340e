/*
 * Ties a uniquely named scratch directory to one object's lifetime.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zorvane::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zorvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the buffer must be writable.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Cleanup errors are dropped.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zorvane::test
