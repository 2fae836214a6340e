// The feeder's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::client {

struct FeedOptions {
  std::string encoderPath;                // empty: zorvane-encoder next to this program
  std::vector<std::string> encoderArguments;  // everything after "--"
  bool toStdout = false;                  // write the records to our stdout, start nothing
  int width = 1280;
  int height = 720;
  double fps = 30;
  std::optional<double> seconds;          // default: 10 for the pattern, the whole file for --input
  std::optional<std::int64_t> frames;
  bool asFastAsPossible = false;
  bool pipe = false;                      // pixels through the pipe, not a shared frame pool
  std::string input;                      // a video file read through ffmpeg

  std::string recordPath;                 // empty: no take
  std::string resolution;                 // "resolution" of record_start, if given
  std::optional<std::int64_t> recordFps;  // "target_fps" of record_start, if given
  double recordAt = 0;                    // seconds after the first frame
  std::optional<double> recordFor;        // seconds; absent: the take ends with the input
  bool timebase = false;                  // send "started_at" / "stopped_at"
  std::optional<double> splitEvery;       // seconds; a new take this often, the next file -2, -3, ...

  bool pretty = false;
  std::string writeLog;                   // "<id> <write start> <write end>" per frame
};

// What the command line asks for: options to run with, or text to print and
// the status to exit with (--help and --version on stdout with 0, one line
// per bad argument on stderr with 2).
struct FeedCommandLine {
  std::optional<FeedOptions> options;
  std::string output;
  std::vector<std::string> errors;
  int exitStatus = 0;
};

FeedCommandLine parseFeedCommandLine(const std::vector<std::string>& arguments);

}  // namespace zorvane::client
