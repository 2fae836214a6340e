#include "zorvane-feed/feed_options.h"

#include <algorithm>
#include <iterator>

#include "lib/arguments.h"

namespace zorvane::client {

const char* const kFeedUsage =
    "usage: zorvane-feed [options] [-- encoder arguments]\n"
    "  --encoder PATH         the encoder to start (default: zorvane-encoder next to this program)\n"
    "  --stdout               write the record stream to standard output instead of starting one\n"
    "  --size WxH             frame size (default 1280x720)\n"
    "  --fps N                frames per second written (default 30)\n"
    "  --seconds S | --frames N   how much to send (default 10 s; a whole --input file)\n"
    "  --as-fast-as-possible  do not pace the frames in real time\n"
    "  --input FILE           frames from a video file, decoded and scaled by ffmpeg\n"
    "  --record PATH          start a take into PATH (.mp4)\n"
    "  --resolution WxH       the take's resolution (640x360, 1080x720, 1920x1080)\n"
    "  --record-fps N         the take's target frame rate (15, 30, 45, 60)\n"
    "  --record-at S          send record_start S seconds after the first frame (default 0)\n"
    "  --record-for S         send record_stop S seconds later (default: the take ends with the input)\n"
    "  --timebase             send started_at / stopped_at on CLOCK_MONOTONIC\n"
    "  --pretty               print one short line per encoder event instead of its JSON\n"
    "  --write-log FILE       log \"<frame id> <write start> <write end>\" (CLOCK_MONOTONIC seconds)\n"
    "The token comes from ZORV_VIDEO_TOKEN and is passed on to the encoder.\n";

std::optional<FeedOptions> parseFeedOptions(const std::vector<std::string>& arguments, std::string& error) {
  FeedOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--") {
      options.encoderArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      break;
    }
    if (name == "--stdout") {
      options.toStdout = true;
      continue;
    }
    if (name == "--as-fast-as-possible") {
      options.asFastAsPossible = true;
      continue;
    }
    if (name == "--timebase") {
      options.timebase = true;
      continue;
    }
    if (name == "--pretty") {
      options.pretty = true;
      continue;
    }
    static const char* const kValued[] = {"--encoder", "--size", "--fps", "--seconds", "--frames",
                                          "--input", "--record", "--resolution", "--record-fps", "--record-at",
                                          "--record-for", "--write-log"};
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      error = "unknown option " + name;
      return std::nullopt;
    }
    if (i + 1 >= arguments.size()) {
      error = name + " needs a value";
      return std::nullopt;
    }
    const std::string& value = arguments[++i];
    auto bad = [&]() {
      error = "bad value for " + name + ": " + value;
      return std::nullopt;
    };
    if (name == "--encoder") {
      options.encoderPath = value;
    } else if (name == "--size") {
      auto size = parseSize(value);
      if (!size) return bad();
      options.width = size->first;
      options.height = size->second;
    } else if (name == "--fps") {
      auto fps = parseSeconds(value);  // any positive finite number
      if (!fps || *fps <= 0) return bad();
      options.fps = *fps;
    } else if (name == "--seconds") {
      options.seconds = parseSeconds(value);
      if (!options.seconds) return bad();
    } else if (name == "--frames") {
      options.frames = parseInteger(value, 0, INT64_MAX);
      if (!options.frames) return bad();
    } else if (name == "--input") {
      options.input = value;
    } else if (name == "--record") {
      options.recordPath = value;
    } else if (name == "--resolution") {
      options.resolution = value;
    } else if (name == "--record-fps") {
      options.recordFps = parseInteger(value, 0, 1000);
      if (!options.recordFps) return bad();
    } else if (name == "--record-at") {
      auto at = parseSeconds(value);
      if (!at) return bad();
      options.recordAt = *at;
    } else if (name == "--record-for") {
      options.recordFor = parseSeconds(value);
      if (!options.recordFor) return bad();
    } else if (name == "--write-log") {
      options.writeLog = value;
    }
  }
  if (options.toStdout && !options.encoderArguments.empty()) {
    error = "encoder arguments make no sense with --stdout";
    return std::nullopt;
  }
  return options;
}

}  // namespace zorvane::client
