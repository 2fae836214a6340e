/*
 * Turns the viewer's arguments into either options to run with or a text and an exit status; it
 * prints nothing and never exits itself. CLI11 splits the arguments and runs the range checks, and
 * its failures come back as exceptions that end in a one-line usage error. Rules that join several
 * options are checked only after the parse succeeds, and in order, since the default output
 * depends on whether the page is served.
 */
#include "zorvane-view/view_options.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <regex>
#include <sstream>

#include <CLI/CLI.hpp>

#include "version.h"

namespace zorvane::client {
namespace {

// CLI11's own range texts print the limits of the type ("0 to 1.79e308");
// these say what a person can pass.
CLI::Validator inRange(std::int64_t minimum, std::int64_t maximum, const std::string& what) {
  // The text is read as a 64-bit value, so 70000 for a port fails the range test instead of being
  // cut to 16 bits; text that is no number gets the same message.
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
        // NaN fails every ordered comparison, so !(value >= 0) refuses it along with negatives,
        // where value < 0 would let it through; the upper limit also stops infinity.
        if (!CLI::detail::lexical_cast(text, value) || !(value >= 0) || value > 1e9) {
          return "\"" + text + "\" is not a number of seconds (0 or more)";
        }
        return {};
      },
      "");
}

// CLI11's messages, made one line that starts with the argument at fault.
std::string usageLine(const std::string& message) {
  // Both patterns depend on CLI11's wording: "--port: 1 required PORT missing" becomes "--port:
  // the value is missing". A message that fits neither is passed on as its first line.
  static const std::regex missing(R"(^(\S+): \d+ required \S+ missing$)");
  static const std::regex extra(R"(^The following arguments? (?:was|were) not expected: (.+)$)");
  std::smatch found;
  std::string line = message.substr(0, message.find('\n'));
  if (std::regex_match(line, found, missing)) return found[1].str() + ": the value is missing";
  if (std::regex_match(line, found, extra)) {
    // CLI11 was given the arguments last first (see below): put them back.
    std::istringstream words(found[1].str());
    // Split at whitespace and walked from the back, so "b a" is named as "a b".
    std::vector<std::string> extras{std::istream_iterator<std::string>(words), {}};
    std::string named;
    for (auto word = extras.rbegin(); word != extras.rend(); ++word) named += (named.empty() ? "" : " ") + *word;
    return named + ": not an option or argument of zorvane-view";
  }
  return line;
}

// Leaves `options` empty, so the result is a text and a status, not something to run with.
ParsedView usageError(const std::string& line) {
  ParsedView parsed;
  parsed.exitStatus = 2;
  parsed.err = "zorvane-view: " + line + " (see --help)\n";
  return parsed;
}

}  // namespace

ParsedView parseViewOptions(const std::vector<std::string>& arguments, bool stdoutIsTerminal) {
  ViewOptions options;
  CLI::App app{
      "A stream client of zorvane-encoder: presents the token from ZORV_VIDEO_TOKEN, acknowledges every\n"
      "frame, and saves the stream or shows it live in a browser.\n"
      "--output FILE.mkv or FILE.mp4 saves the frames with their arrival times, so the file plays at the\n"
      "speed it was received; any other name (or -, standard output) gets raw Annex B H.264. With no\n"
      "--output and no --serve the stream goes to standard output, unless that is a terminal: then only\n"
      "an explicit --output - writes it there.\n"
      "--serve shows the stream on a page at http://127.0.0.1:PORT/?key=KEY, the address printed on\n"
      "standard error: KEY is new each run and every request must carry it (loopback only; the token\n"
      "stays here). At most 8 connections; the oldest that is not a page watching makes room.\n"
      "Usage errors exit 2 with one line naming the argument.",
      "zorvane-view"};
  app.set_version_flag("--version", std::string("zorvane-view ") + kVersionDescription);
  app.get_formatter()->column_width(30);

  std::string output;
  app.add_option("--port", options.port, "the encoder's stream port (default: from the \"ready\" line of --events)")
      ->check(inRange(1, 65535, "a port (1 to 65535)"))
      ->type_name("PORT");
  app.add_option("--host", options.host, "the encoder's address")->capture_default_str()->type_name("HOST");
  app.add_option("--output", output,
                 "save the stream to FILE (.mkv, .mp4, or raw H.264; - for standard output, even a terminal)")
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
  // With zero or one value expected, a bare --serve takes the default string, 8680, as if it had
  // been typed.
  auto* serve = app.add_option("--serve", servePort, "serve the live preview page on 127.0.0.1:PORT (0: any free port); its address, key included, goes to standard error")
                    ->expected(0, 1)
                    ->default_str(std::to_string(kDefaultServePort))
                    ->check(inRange(0, 65535, "a port (0 to 65535, 0 for any free one)"))
                    ->type_name("[PORT]");

  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // CLI11 takes them last first
  ParsedView parsed;
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& failure) {
    // CLI11 also throws for --help and --version, with exit code 0; only another code is a usage
    // error.
    if (failure.get_exit_code() != 0) return usageError(usageLine(failure.what()));
    std::ostringstream out;
    std::ostringstream err;
    app.exit(failure, out, err);  // --help or --version
    parsed.out = out.str();
    return parsed;
  }
  // servePort holds the default from the start, so only the count tells whether --serve was given.
  if (serve->count() > 0) options.serve = servePort;
  if (framesOption->count() > 0) options.frames = frames;
  if (secondsOption->count() > 0) options.seconds = seconds;
  // Zero can only mean that --port was absent, as its check starts at 1.
  if (options.port == 0 && options.events.empty()) {
    return usageError("--port is required unless --events gives the encoder's \"ready\" line");
  }
  bool outputGiven = app.count("--output") > 0;
  // Refused because an empty `output` in the options means that nothing is saved.
  if (outputGiven && output.empty()) return usageError("--output: the file name is empty");
  // Needs options.serve set above: with --serve alone nothing is saved, without it the stream goes
  // to "-". The test is on presence, so --serve 0 counts as serving.
  if (!outputGiven) output = options.serve ? "" : "-";
  if (!outputGiven && output == "-" && stdoutIsTerminal) {
    return usageError("--output: standard output is a terminal; give a file, or --output - to write H.264 there");
  }
  options.output = output;
  parsed.options = options;
  return parsed;
}

}  // namespace zorvane::client
