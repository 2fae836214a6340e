// zorvane-recover: makes the staging file of a take whose encoder died into
// a plain MP4 at a new name, and says what it holds.
//
//   zorvane-recover STAGING_FILE DESTINATION.mp4
//
// A staging file is the fragmented file a take writes, whatever its name, or
// one already finished under its staging name (a take killed between its
// finish and its move); a finished movie under another name is a saved one.
//
// Success: one JSON line on standard output, status 0. Failure: one line on
// standard error, status 1, and the staging file as it was (unless only the
// final move failed, which the line says). A usage error: one line naming
// the argument, status 2. It never ends on a signal.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "mp4/movie_recovery.h"
#include "version.h"

namespace {

constexpr int kUsageStatus = 2;

// The length of the strict UTF-8 character at text[at] (no overlong forms,
// no surrogates, nothing past U+10FFFF), or 0 where there is none.
std::size_t utf8Length(std::string_view text, std::size_t at) {
  auto byte = static_cast<unsigned char>(text[at]);
  std::size_t extra = byte < 0x80 ? 0 : (byte & 0xe0) == 0xc0 ? 1 : (byte & 0xf0) == 0xe0 ? 2 : (byte & 0xf8) == 0xf0 ? 3 : 4;
  if (extra == 4 || extra >= text.size() - at) return 0;
  std::uint32_t point = extra == 0 ? byte : byte & (0x3fu >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3f);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  return extra + 1;
}

bool isUtf8(std::string_view text) {
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    length = utf8Length(text, at);
    if (length == 0) return false;
  }
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexOf(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xf];
  }
  return hex;
}

// One line for a terminal: control characters and bytes that are not UTF-8
// (a file name may hold either) as \xNN, so a name cannot break the line.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8Length(text, at);
    auto byte = static_cast<unsigned char>(text[at]);
    if (length == 0 || byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xf];
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "zorvane-recover: %s\n", printable(message).c_str());
  return 1;
}

int run(const std::string& staging, const std::string& destination) {
  // The line is built before the move, so that nothing is left to fail
  // between the move and telling where the movie went but the write itself.
  // JSON strings are Unicode: a destination that is not UTF-8 goes out as
  // the hex of its bytes instead, which gives the parent the name exactly.
  const bool utf8 = isUtf8(destination);
  nlohmann::json line = nlohmann::json::object();
  if (utf8) {
    line["path"] = destination;
  } else {
    line["path_hex"] = hexOf(destination);
  }

  zorvane::RecoveryResult result = zorvane::recoverMovie(staging, destination);
  if (!result.movie) return fail(result.error);
  line["frames"] = result.movie->frames;
  line["duration"] = result.movie->duration;
  std::string text = line.dump() + "\n";
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
    return fail("the movie is at " + destination + ", but standard output could not take the line saying so");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that closed its end gets a failed write, not a dead tool.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Turns the staging file of a take whose encoder process died into a plain MP4.\n"
               "Every whole fragment is kept, up to the first damaged picture; the staging file is\n"
               "moved to the destination, which must not exist and must be on the same file system.\n"
               "A staging file that a running take still holds is refused and left untouched, and so\n"
               "is a file that is no staging file: a finished movie not under a staging name (*.partial).",
               "zorvane-recover"};
  app.footer("On success, one JSON line on standard output: {\"duration\":S,\"frames\":N,\"path\":DESTINATION}\n"
             "(duration in seconds). A DESTINATION that is not valid UTF-8 is given as \"path_hex\", the\n"
             "hex of its bytes, in place of \"path\". Exit status: 0 recovered, 1 not recovered (one line\n"
             "on standard error says why), 2 a usage error.");
  std::string staging;
  std::string destination;
  app.add_option("STAGING_FILE", staging, "the take's staging file (DESTINATION.ID.partial)")->required();
  app.add_option("DESTINATION", destination, "where the recovered movie goes; must not exist")->required();
  app.set_version_flag("--version", std::string("zorvane-recover ") + zorvane::kVersionDescription);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "zorvane-recover: %s (see --help)\n", printable(error.what()).c_str());
    return kUsageStatus;
  }
  try {
    return run(staging, destination);
  } catch (const std::exception& error) {
    return fail(std::string("cannot recover ") + staging + ": " + error.what());
  }
}
