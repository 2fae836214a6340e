// The preview page and its script, built into the program from page/.
#pragma once

#include <string_view>

namespace zorvane::client {

extern const std::string_view kPreviewPage;    // page/index.html
extern const std::string_view kPreviewScript;  // page/preview.js

}  // namespace zorvane::client
