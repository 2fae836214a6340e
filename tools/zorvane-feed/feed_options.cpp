/*
 * Turns the feeder's command line into FeedOptions, or into the text and exit status to end with.
 * The arguments are split at the first "--", CLI11 reads our part as plain text, and each given
 * value is then parsed and judged, followed by the combinations that cannot go together. Errors
 * are gathered along the way, so one run reports them all. Options are handed back only when none
 * was found.
 */
#include "zorvane-feed/feed_options.h"

#include <algorithm>
#include <functional>

#include <CLI/CLI.hpp>

#include "lib/arguments.h"
#include "zorvane-client/records.h"
#include "version.h"

namespace zorvane::client {
namespace {

// Matches the "2 for a usage error" promised in the help footer below.
constexpr int kUsageStatus = 2;

// Values are read as text by CLI11 and judged here afterwards, so that every
// bad one gets its own message rather than only the first.
struct Valued {
  std::string value;
  CLI::Option* option = nullptr;
  // Tells an option left out from one given with an empty value, which value alone cannot. It
  // needs the option pointer, so valued() must have registered the target first.
  bool given() const { return option->count() > 0; }
};

}  // namespace

// The outcome has three forms: output filled for --help and --version, errors with the usage
// status, or options set. Nothing is printed and the process is not ended here; that is left to
// the caller.
FeedCommandLine parseFeedCommandLine(const std::vector<std::string>& arguments) {
  FeedCommandLine result;
  FeedOptions options;

  // Everything after the first "--" is the encoder's, untouched.
  auto separator = std::find(arguments.begin(), arguments.end(), "--");
  // When there is no "--", separator is the end and everything is ours. The separator itself goes
  // to neither side.
  std::vector<std::string> ours(arguments.begin(), separator);
  if (separator != arguments.end()) options.encoderArguments.assign(separator + 1, arguments.end());

  CLI::App app("Starts zorvane-encoder as its child (or writes the record stream to standard output), feeds it\n"
               "frames of a test pattern or of a video file, paced in real time, sends recording commands at\n"
               "chosen moments and prints the encoder's event lines. The token comes from ZORV_VIDEO_TOKEN\n"
               "and is passed on to the encoder.",
               "zorvane-feed");
  app.footer("--resolution and --record-fps go together: give both, or neither for a 1080x720 take at\n"
             "60 frames per second; --resolution alone is a usage error, and the encoder refuses a take\n"
             "with --record-fps alone.\n"
             "With --split-every S the take is cut every S seconds: the stop of one take and the start of the\n"
             "next go in one write, both at an instant 0.02 s ahead, so that every frame lands in one of them.\n"
             "The takes go to PATH, then PATH with -2, -3, ... before its .mp4; each has the same --resolution\n"
             "and --record-fps. The last one ends with --record-for or with the input.\n"
             "Each frame is rendered into a slot of a shared frame pool and announced on the encoder's input,\n"
             "unless --pipe is given or the pool cannot be made here (said on standard error; the pixels then\n"
             "go through the pipe). With --stdout the records carry the pixels.\n"
             "Arguments after -- go to the encoder unchanged. Options take their value as the next\n"
             "argument or after '=', as in --fps=60.\n"
             "Exit status: the encoder's when it failed; otherwise 1 when the input could not be read or\n"
             "decoded, the encoder could not be started or stopped reading, or a take failed; 2 for a\n"
             "usage error; 0 when all went well.");
  app.set_version_flag("--version", std::string("zorvane-feed ") + kVersionDescription);
  app.allow_extras();  // reported below, one message each
  // Must come before the options are added, since each copies these defaults when it is created. A
  // repeated option then keeps its last value: --fps 30 --fps 60 gives 60.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  Valued encoder, size, fps, seconds, frames, input, record, resolution, recordFps, recordAt, recordFor, splitEvery,
      writeLog;
  // CLI11 keeps a reference to target.value and writes to it during parse, so each Valued has to
  // stay in place until then. Binding to a string means CLI11 does no number checks of its own.
  auto valued = [&](Valued& target, const char* name, const char* type, const char* help) {
    target.option = app.add_option(name, target.value, help)->type_name(type);
  };
  valued(encoder, "--encoder", "PATH", "the encoder to start (default: zorvane-encoder next to this program)");
  app.add_flag("--stdout", options.toStdout, "write the record stream to standard output instead of starting one");
  valued(size, "--size", "WxH", "frame size, both sides even, at most 1920x1080 or 1080x1920 (default 1280x720)");
  valued(fps, "--fps", "N", "frames per second written (default 30)");
  valued(seconds, "--seconds", "S", "how much to send in seconds (default 10; a whole --input file)");
  valued(frames, "--frames", "N", "how many frames to send, instead of --seconds");
  app.add_flag("--as-fast-as-possible", options.asFastAsPossible, "do not pace the frames in real time");
  // Stays a local: the pool is the default anyway, so the flag serves just the conflict checks
  // further down.
  bool sharedMemory = false;
  app.add_flag("--pipe", options.pipe,
               "write the pixels through the encoder's input pipe instead of a shared frame pool");
  app.add_flag("--shared-memory", sharedMemory,
               "hand the frames over in a shared frame pool, announced on the pipe: the default, where the system "
               "allows it (not with --stdout or --pipe)");
  valued(input, "--input", "FILE", "frames from a video file, decoded and scaled by ffmpeg");
  valued(record, "--record", "PATH", "start a take into PATH (.mp4)");
  valued(resolution, "--resolution", "WxH",
         "the take's size: 640x360, 1080x720 or 1920x1080 (with --record-fps)");
  valued(recordFps, "--record-fps", "N", "the take's frame rate: 15, 30, 45 or 60 (with --resolution)");
  valued(recordAt, "--record-at", "S", "send record_start S seconds after the first frame (default 0)");
  valued(recordFor, "--record-for", "S", "send record_stop S seconds later (default: the take ends with the input)");
  valued(splitEvery, "--split-every", "S",
         "every S seconds of the take, end it and start the next at one instant, into PATH-2.mp4, PATH-3.mp4, ... "
         "(with --record)");
  app.add_flag("--timebase", options.timebase, "send started_at / stopped_at on CLOCK_MONOTONIC");
  app.add_flag("--pretty", options.pretty, "print one short line per encoder event instead of its JSON");
  valued(writeLog, "--write-log", "FILE", "log \"<frame id> <write start> <write end>\" (CLOCK_MONOTONIC seconds)");

  std::vector<std::string> reversed(ours.rbegin(), ours.rend());  // CLI11 takes them last first
  try {
    // Fills the Valued texts and the flags bound above; given() and app.remaining() have their
    // answers from here on.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.output = app.help();
    return result;
  } catch (const CLI::CallForVersion&) {
    result.output = app.version() + "\n";
    return result;
  } catch (const CLI::ParseError& error) {
    // A line CLI11 cannot read, such as an option missing its value, ends here with that single
    // message, because the values below may be incomplete.
    result.errors.push_back(error.what());
    result.exitStatus = kUsageStatus;
    return result;
  }

  // A leading dash decides the wording: "--colour" is an unknown option, "clip.mp4" an unexpected
  // argument.
  for (const std::string& extra : app.remaining()) {
    result.errors.push_back(extra.rfind("-", 0) == 0 ? "unknown option " + extra : "unexpected argument " + extra);
  }
  // Records a message and goes on, so callers must still guard their own use of a value that
  // failed to parse.
  auto check = [&](const Valued& target, bool good, const char* expected) {
    if (!good) {
      result.errors.push_back(target.option->get_name() + ": expected " + expected + ", got '" + target.value + "'");
    }
  };
  if (encoder.given()) options.encoderPath = encoder.value;
  if (size.given()) {
    // Checked here as the encoder would: it ends on a frame it cannot take.
    auto parsed = parseSize(size.value);
    // The test of parsed comes first, so that "1280x", which gives no size, is never dereferenced.
    check(size, parsed && isAcceptedFrameSize(parsed->first, parsed->second),
          "WxH as the encoder takes it: both even, 2 to 1920, the shorter side at most 1080");
    // A size that parsed but was refused is stored as well; the error just recorded keeps these
    // options from being returned.
    if (parsed) std::tie(options.width, options.height) = *parsed;
  }
  if (fps.given()) {
    auto parsed = parseSeconds(fps.value);  // any positive finite number
    // parseSeconds lets 0 through, so it needs its own test: "0" parses, fails here and is
    // reported.
    check(fps, parsed && *parsed > 0, "a positive number");
    if (parsed) options.fps = *parsed;
  }
  if (seconds.given()) {
    // A bad value leaves the optional empty, just as if --seconds were absent; only the recorded
    // error tells the two apart.
    options.seconds = parseSeconds(seconds.value);
    check(seconds, options.seconds.has_value(), "a number of seconds, 0 or more");
  }
  if (frames.given()) {
    options.frames = parseInteger(frames.value, 0, INT64_MAX);
    check(frames, options.frames.has_value(), "a whole number, 0 or more");
  }
  if (input.given()) options.input = input.value;
  if (record.given()) options.recordPath = record.value;
  if (resolution.given()) options.resolution = resolution.value;
  if (recordFps.given()) {
    // The encoder judges the rate; anything it could be sent is let through.
    options.recordFps = parseInteger(recordFps.value, 0, 1000);
    check(recordFps, options.recordFps.has_value(), "a whole number of frames per second");
  }
  if (recordAt.given()) {
    auto parsed = parseSeconds(recordAt.value);
    check(recordAt, parsed.has_value(), "a number of seconds, 0 or more");
    // recordAt is a plain number with a default, unlike recordFor, so it is overwritten only by a
    // value that parsed.
    if (parsed) options.recordAt = *parsed;
  }
  if (recordFor.given()) {
    options.recordFor = parseSeconds(recordFor.value);
    check(recordFor, options.recordFor.has_value(), "a number of seconds, 0 or more");
  }
  if (splitEvery.given()) {
    options.splitEvery = parseSeconds(splitEvery.value);
    // Zero parses as a valid number of seconds but cannot be an interval between cuts, hence the
    // stricter test than for --record-for.
    check(splitEvery, options.splitEvery && *options.splitEvery > 0, "a number of seconds above 0");
  }
  if (writeLog.given()) options.writeLog = writeLog.value;
  // Paths have no format to judge, so only an empty one is refused. --resolution is not in this
  // list: its text goes on as given.
  for (auto* empty : {&encoder, &input, &record, &writeLog}) {
    if (empty->given() && empty->value.empty()) check(*empty, false, "a path");
  }
  // A bare trailing "--" leaves the list empty and passes; only actual arguments after it
  // conflict.
  if (options.toStdout && !options.encoderArguments.empty()) {
    result.errors.push_back("--stdout: encoder arguments after -- make no sense without an encoder");
  }
  if (options.toStdout && sharedMemory) {
    result.errors.push_back("--shared-memory: the pool is shared with an encoder this program starts, not with --stdout");
  }
  if (resolution.given() && !recordFps.given()) {
    // The encoder would refuse the take only once the frames run; the rate
    // alone is passed on for it to judge.
    result.errors.push_back("--resolution: needs --record-fps, the take's frame rate: 15, 30, 45 or 60");
  }
  if (splitEvery.given() && !record.given()) {
    result.errors.push_back("--split-every: needs --record, the first take's path");
  }
  if (options.pipe && sharedMemory) {
    result.errors.push_back("--pipe: the pixels go either through the pipe or through --shared-memory, not both");
  }

  // Reached after all the checks, so a bad --fps and a missing --record are reported together.
  if (!result.errors.empty()) {
    result.exitStatus = kUsageStatus;
    return result;
  }
  // The one place where options is set, so its presence means that every check above passed.
  result.options = std::move(options);
  return result;
}

}  // namespace zorvane::client
