// What the crash-safe movie writer costs: the fdatasync of each fragment
// while recording, and the finish of an hour-long take (1920x1080 at 60:
// 216,000 samples), which must stay well under the two seconds a shutdown
// waits for it. Samples are synthetic (no encoding): the finish costs the
// index, not the pictures, so they are small, and the file stays small.
//
//   zorvane-movie-bench [DIRECTORY] [SAMPLES]     (--help: the usage)
//
// Prints JSON: {"samples":N,"fragments":F,"fragment_write_ms":{"p50":..,"p99":..},
// "fragment_sync_ms":{"p50":..,"p99":..},"finish_ms":..,"file_bytes":..}
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "mp4/movie_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// A 1920x1080 High SPS and its PPS as x264 writes them for a take.
const std::vector<std::uint8_t> kSps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27,
                                        0xe5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03,
                                        0x00, 0xf0, 0x3c, 0x60, 0xc6, 0x58};
const std::vector<std::uint8_t> kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

std::shared_ptr<const std::vector<std::uint8_t>> slice(std::uint8_t type, std::size_t bytes) {
  auto data = std::make_shared<std::vector<std::uint8_t>>(4 + bytes, 0x5a);
  (*data)[0] = static_cast<std::uint8_t>(bytes >> 24);
  (*data)[1] = static_cast<std::uint8_t>(bytes >> 16);
  (*data)[2] = static_cast<std::uint8_t>(bytes >> 8);
  (*data)[3] = static_cast<std::uint8_t>(bytes);
  (*data)[4] = type;
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs("usage: zorvane-movie-bench [DIRECTORY] [SAMPLES]\n"
               "Writes a take of SAMPLES synthetic 1920x1080 samples at 60 per second (default 216000, an\n"
               "hour) in DIRECTORY (default the temporary folder), times each fragment's write and sync and\n"
               "the finish, removes the file and prints the figures as JSON.\n"
               "Exit status: 0 done, 1 the take could not be written, 2 a usage error.\n",
               stdout);
    return 0;
  }
  // A folder's name never starts with a dash here: that is an option this
  // tool does not have.
  for (const std::string& argument : arguments) {
    if (argument.size() > 1 && argument[0] == '-') {
      std::fprintf(stderr, "zorvane-movie-bench: unknown option %s (see --help)\n", argument.c_str());
      return 2;
    }
  }
  if (arguments.size() > 2) {
    std::fprintf(stderr, "zorvane-movie-bench: unexpected argument %s (see --help)\n", arguments[2].c_str());
    return 2;
  }
  fs::path directory = !arguments.empty() ? fs::path(arguments[0]) : fs::temp_directory_path();
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    std::fprintf(stderr, "zorvane-movie-bench: DIRECTORY: %s is not a folder\n", directory.c_str());
    return 2;
  }
  long samples = 216000;
  if (arguments.size() == 2) {
    char* end = nullptr;
    samples = std::strtol(arguments[1].c_str(), &end, 10);
    if (arguments[1].empty() || *end != '\0' || samples < 1 || samples > 100000000) {
      std::fprintf(stderr, "zorvane-movie-bench: SAMPLES: expected a whole number, 1 or more, got '%s'\n",
                   arguments[1].c_str());
      return 2;
    }
  }
  constexpr int kRate = 60;
  const std::int64_t step = zorvane::kMovieTimescale / kRate;

  auto format = std::make_shared<zorvane::FormatDescription>();
  format->width = 1920;
  format->height = 1080;
  format->parameterSets = {kSps, kPps};
  fs::path path = directory / ("zorvane-movie-bench-" + std::to_string(::getpid()) + ".mp4");
  auto writer = zorvane::MovieWriter::create(path.string(), *format);
  if (!writer.ok()) {
    std::fprintf(stderr, "zorvane-movie-bench: cannot create %s (%d)\n", path.c_str(), writer.status().code);
    return 1;
  }
  zorvane::EncodedSample key, other;
  key.data = slice(0x65, 200);
  key.format = format;
  key.keyframe = true;
  other.data = slice(0x41, 200);
  other.format = format;

  // An append that ends a fragment writes it; the others only gather, so
  // the slow appends are the fragment writes. The syncs run beside them.
  std::vector<double> fragmentWrites;
  for (long i = 0; i < samples; ++i) {
    const zorvane::EncodedSample& sample = i % kRate == 0 ? key : other;
    auto started = Clock::now();
    zorvane::Status appended = writer.value()->append(sample, i * step, step);
    double spent = milliseconds(Clock::now() - started);
    if (!appended.ok()) {
      std::fprintf(stderr, "zorvane-movie-bench: append failed (%d)\n", appended.code);
      return 1;
    }
    if (i > 0 && (i % kRate == 0 || i % (kRate / 2) == 0)) fragmentWrites.push_back(spent);
  }
  auto started = Clock::now();
  zorvane::Status finished = writer.value()->finish(samples * step);
  double finishMs = milliseconds(Clock::now() - started);
  if (!finished.ok()) {
    std::fprintf(stderr, "zorvane-movie-bench: finish failed (%d)\n", finished.code);
    return 1;
  }
  auto fileBytes = fs::file_size(path);
  fs::remove(path);

  // What each sync costs on this disk: half a second of a take at its 12
  // Mbit/s, written and synced, as the writer's sync thread does.
  std::vector<double> syncs;
  {
    fs::path scratch = directory / ("zorvane-sync-bench-" + std::to_string(::getpid()));
    int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "zorvane-movie-bench: cannot create %s\n", scratch.c_str());
      return 1;
    }
    std::vector<std::uint8_t> fragment(750 * 1000, 0x5a);
    for (int i = 0; i < 40; ++i) {
      if (::write(fd, fragment.data(), fragment.size()) != static_cast<ssize_t>(fragment.size())) break;
      auto syncStarted = Clock::now();
      if (::fdatasync(fd) != 0) break;
      syncs.push_back(milliseconds(Clock::now() - syncStarted));
    }
    ::close(fd);
    fs::remove(scratch);
  }
  nlohmann::json report = {
      {"samples", samples},
      {"fragments", fragmentWrites.size() + 1},
      {"fragment_write_ms", {{"p50", percentile(fragmentWrites, 0.5)}, {"p99", percentile(fragmentWrites, 0.99)}}},
      {"fragment_sync_ms", {{"p50", percentile(syncs, 0.5)}, {"p99", percentile(syncs, 0.99)}}},
      {"finish_ms", finishMs},
      {"file_bytes", fileBytes},
  };
  std::printf("%s\n", report.dump().c_str());
  return 0;
}
