// One short human line for an encoder event line (--pretty).
#pragma once

#include <string>

namespace zorvane::client {

// The line unchanged (without its line feed) when it is not a JSON object.
std::string prettyEvent(const std::string& line);

}  // namespace zorvane::client
