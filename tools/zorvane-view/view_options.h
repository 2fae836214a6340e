// The viewer's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::client {

// Port of the preview page when --serve is given without one.
constexpr std::uint16_t kDefaultServePort = 8680;

struct ViewOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the port of the "ready" line read from --events
  std::string output;      // empty: nothing saved; "-": Annex B on standard output
  std::optional<std::int64_t> frames;
  std::optional<double> seconds;
  std::string latencyLog;
  std::string events;                   // the encoder's event lines: a file, a fifo or "-"
  std::optional<std::uint16_t> serve;   // the preview page's port; 0 picks a free one
};

// What a command line amounts to: options to run with, or a text to print
// and a status to exit with (--help and --version exit 0, a bad argument 2,
// with one line naming it).
struct ParsedView {
  std::optional<ViewOptions> options;
  int exitStatus = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// With `stdoutIsTerminal`, the stream is not written to standard output
// unless --output - asks for it in so many words: H.264 on a terminal is
// noise that can leave it in a strange state.
ParsedView parseViewOptions(const std::vector<std::string>& arguments, bool stdoutIsTerminal = false);

}  // namespace zorvane::client
