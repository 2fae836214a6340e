#include "zorvane-view/view_options.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include <CLI/CLI.hpp>

#include "version.h"

namespace zorvane::client {
namespace {

// CLI11's own range texts print the limits of the type ("0 to 1.79e308");
// these say what a person can pass.
CLI::Validator inRange(std::int64_t minimum, std::int64_t maximum, const std::string& what) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        std::int64_t value = 0;
        if (!CLI::detail::lexical_cast(text, value) || value < minimum || value > maximum) {
          return "\"" + text + "\" is not " + what;
        }
        return {};
      },
      "");
}

CLI::Validator secondsValue() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !(value >= 0) || value > 1e9) {
          return "\"" + text + "\" is not a number of seconds (0 or more)";
        }
        return {};
      },
      "");
}

}  // namespace

ParsedView parseViewOptions(const std::vector<std::string>& arguments) {
  ViewOptions options;
  CLI::App app{
      "A stream client of zorvane-encoder: presents the token from ZORV_VIDEO_TOKEN, acknowledges every\n"
      "frame, and saves the stream or shows it live in a browser.\n"
      "--output FILE.mkv or FILE.mp4 saves the frames with their arrival times, so the file plays at the\n"
      "speed it was received; any other name (or -, standard output) gets raw Annex B H.264.\n"
      "--serve shows the stream on a page at http://127.0.0.1:PORT/ (loopback only; the token stays here).",
      "zorvane-view"};
  app.set_version_flag("--version", std::string("zorvane-view ") + kVersionDescription);
  app.get_formatter()->column_width(30);

  std::string output;
  app.add_option("--port", options.port, "the encoder's stream port (default: from the \"ready\" line of --events)")
      ->check(inRange(1, 65535, "a port (1 to 65535)"))
      ->type_name("PORT");
  app.add_option("--host", options.host, "the encoder's address")->capture_default_str()->type_name("HOST");
  app.add_option("--output", output, "save the stream to FILE (.mkv, .mp4, or raw H.264; - for standard output)")
      ->type_name("FILE");
  std::int64_t frames = 0;
  double seconds = 0;
  auto* framesOption = app.add_option("--frames", frames, "stop after N frames")
                           ->check(inRange(1, INT64_MAX, "a number of frames (1 or more)"))
                           ->type_name("N");
  auto* secondsOption =
      app.add_option("--seconds", seconds, "stop after T seconds")->check(secondsValue())->type_name("T");
  app.add_option("--latency-log", options.latencyLog,
                 "log \"<frame id> <seconds>\" per frame packet: CLOCK_MONOTONIC when it had wholly arrived")
      ->type_name("FILE");
  app.add_option("--events", options.events,
                 "the encoder's event lines (a file that is followed as it grows, a fifo, or - for standard "
                 "input, as zorvane-feed prints them): the port, and the figures of the preview page")
      ->type_name("FILE");
  std::uint16_t servePort = kDefaultServePort;
  auto* serve = app.add_option("--serve", servePort, "serve the live preview page on 127.0.0.1:PORT (0: any free port)")
                    ->expected(0, 1)
                    ->default_str(std::to_string(kDefaultServePort))
                    ->check(inRange(0, 65535, "a port (0 to 65535, 0 for any free one)"))
                    ->type_name("[PORT]");

  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // CLI11 takes them last first
  ParsedView parsed;
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& failure) {
    std::ostringstream out;
    std::ostringstream err;
    int status = app.exit(failure, out, err);
    parsed.out = out.str();
    if (status == 0) return parsed;
    parsed.exitStatus = 2;
    parsed.err = "zorvane-view: " + err.str();
    return parsed;
  }
  if (serve->count() > 0) options.serve = servePort;
  if (framesOption->count() > 0) options.frames = frames;
  if (secondsOption->count() > 0) options.seconds = seconds;
  if (options.port == 0 && options.events.empty()) {
    parsed.exitStatus = 2;
    parsed.err = "zorvane-view: --port is required unless --events gives the encoder's \"ready\" line\n"
                 "Run with --help for more information.\n";
    return parsed;
  }
  if (output.empty() && app.count("--output") == 0) output = options.serve ? "" : "-";
  if (app.count("--output") > 0 && output.empty()) {
    parsed.exitStatus = 2;
    parsed.err = "zorvane-view: --output: the file name is empty\nRun with --help for more information.\n";
    return parsed;
  }
  options.output = output;
  parsed.options = options;
  return parsed;
}

}  // namespace zorvane::client
