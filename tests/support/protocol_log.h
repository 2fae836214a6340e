// Copies of the protocol lines the end-to-end tests see, for a later test
// that checks every one against the schemas in docs/schema. Active only when
// ZORVANE_PROTOCOL_LOG names a directory; each test process appends to files
// of its own there ("events-<pid>.jsonl", "client-<pid>.jsonl"), one line
// each, so parallel tests never share a file.
#pragma once

#include <string_view>

namespace zorvane::test {

// One line the encoder wrote on standard output, without its line feed.
void logEncoderEvent(std::string_view line);

}  // namespace zorvane::test
