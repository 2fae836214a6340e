// The encoder's event lines (standard output, docs/protocol.md section 4) as
// typed values: one JSON object a line, at most 4096 bytes with its line
// feed. Each value keeps its line as it was written, so a parent can read
// keys this library does not know (a later encoder's) with its own JSON
// library; it never has to write a parser of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane::client {

// The longest event line the encoder writes, its line feed included.
constexpr std::size_t kMaximumEventLineBytes = 4096;

// Once, when the stream listener is bound.
struct Ready {
  std::uint16_t port = 0;
  std::string line;         // as written, without the line feed
  double receivedAt = 0;    // monotonicSeconds() when the line was read
};

// The 19 keys a "stats" line carries at most once a second besides the base ones.
struct StatsDiagnostics {
  std::uint64_t creditDrops = 0;
  std::uint64_t sendDrops = 0;
  std::uint64_t resyncWaitDrops = 0;
  std::uint64_t idrResyncs = 0;
  double ackRttMs = 0;
  double ackOldestMs = 0;
  double ackRttMaxMs = 0;
  std::uint64_t maxPendingAcks = 0;
  std::uint64_t maxUnackedObserved = 0;
  int previewWidth = 0;
  int previewHeight = 0;
  std::uint64_t previewReplaced = 0;
  std::uint64_t recordReplaced = 0;
  int recordWidth = 0;
  int recordHeight = 0;
  std::uint64_t recordEncodedFrames = 0;
  double recordEncodeMs = 0;
  std::uint64_t recordEncoderFailures = 0;
  std::uint64_t maxMovieWorkObserved = 0;
};

// About once a second, and when a stream client comes or goes. Counters are
// cumulative since the encoder started.
struct Stats {
  int clients = 0;
  int pendingHello = 0;
  std::uint64_t encodedFrames = 0;
  std::uint64_t droppedRaw = 0;
  std::uint64_t droppedPeers = 0;
  double encodeMs = 0;
  int encodeInflight = 0;
  std::optional<StatsDiagnostics> diagnostics;  // absent on the 8-key lines
  std::string line;
  double receivedAt = 0;
};

enum class TakeState { kStarting, kRecording, kFinishing, kSaved, kFailed, kUnknown };

// "starting", "recording", ...; "unknown" for kUnknown.
std::string_view takeStateName(TakeState state);

// A status of a take, or the refusal of a record_start (no take statistics:
// isRefusal()).
struct RecordingStatus {
  std::string id;
  TakeState state = TakeState::kUnknown;
  std::string stateName;  // as sent, also for a state this library does not know
  std::string path;       // as sent: see decodePath
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  double duration = 0;  // seconds
  int width = 0;
  int height = 0;
  std::string error;  // "", why the take failed, or where a saved movie went
  // Absent in a refusal.
  std::optional<int> targetFps;
  std::optional<double> recentFps;
  std::optional<std::uint64_t> throttled;
  std::optional<std::uint64_t> replaced;
  // Only in some "failed" statuses: the file kept with what reached the disk.
  std::optional<std::string> preservedPath;
  // A copy of the take's previous status line, which the encoder writes
  // again after every "stats" line until the next take: not news.
  bool repeated = false;
  std::string line;
  double receivedAt = 0;

  bool isRefusal() const { return !targetFps.has_value(); }
  bool isFinal() const { return state == TakeState::kSaved || state == TakeState::kFailed; }
  // The file system's bytes of `path` and `preservedPath` (decodePath).
  std::string decodedPath() const;
  std::optional<std::string> decodedPreservedPath() const;
};

// A fatal condition: the encoder is ending with status 1.
struct ErrorEvent {
  std::string message;
  std::string line;
  double receivedAt = 0;
};

// A line of a type this library does not know, or one that is no event line
// at all: not a JSON object, without a string "type", without a key its type
// must have, or longer than kMaximumEventLineBytes (only its first 4096 bytes
// are kept). `type` is empty unless the line was an object with a string type.
struct OtherEvent {
  std::string type;
  std::string line;
  bool cutOff = false;
  double receivedAt = 0;
};

using Event = std::variant<Ready, Stats, RecordingStatus, ErrorEvent, OtherEvent>;

// One line, without its line feed, as an Event.
Event parseEvent(std::string_view line, double receivedAt = 0);

// The line an event came from.
const std::string& eventLine(const Event& event);

// A path of a status as the file system names it (docs/protocol.md, "Paths
// that are not UTF-8"): one that begins with '/' is sent as it is; any other
// was percent-encoded, and the bytes it stands for are returned. "" stays "".
std::string decodePath(std::string_view sent);

// Cuts the bytes of the encoder's output into lines, however the reads split
// them, never holding more than one bounded line: of a line longer than
// kMaximumEventLineBytes the first 4096 bytes are kept, the rest up to its
// line feed is dropped, and the lines after it still come.
class EventLineSplitter {
 public:
  struct Line {
    std::string text;  // without the line feed
    bool cutOff = false;
  };
  void append(std::span<const char> bytes, std::vector<Line>& out);
  // What is left at the end of the output: a last line without its line feed.
  std::optional<Line> finish();

 private:
  std::string pending_;
  bool dropping_ = false;  // inside the rest of a line already cut off
};

}  // namespace zorvane::client
