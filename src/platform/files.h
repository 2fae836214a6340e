#pragma once

#include <string>

#include "platform/status.h"

namespace zorvane {

// Moves a file without ever replacing one: renameat2(RENAME_NOREPLACE), or
// link + unlink where the file system lacks it. Fails with -EEXIST when `to`
// exists. On success the directory of `to` is fsynced, so the move survives a
// power cut.
Status moveNoReplace(const std::string& from, const std::string& to);
// Something exists at path (a link counts, whether or not it resolves).
bool pathExists(const std::string& path);
Status removeFile(const std::string& path);

}  // namespace zorvane
