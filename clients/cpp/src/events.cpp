/*
 * Turns newline-ended JSON text into typed events. The splitter joins read chunks into lines and
 * caps their length; parseEvent takes one line, picks the event by its `type`, and falls back to
 * OtherEvent, with the text kept, when a needed key is missing or of the wrong kind. The splitter
 * holds state between calls, so append must get the chunks in stream order and finish ends the
 * stream. The parsing functions keep no state.
 */
#include "zorvane-client/events.h"

#include <algorithm>
#include <limits>

#include "json.h"

namespace zorvane::client {
namespace {

using Json = nlohmann::json;

// A key's value of the kind the protocol gives it; absent when the key is
// missing or of another kind, which makes the line no event of its type.
std::optional<std::uint64_t> count(const Json& object, const char* key) {
  auto found = object.find(key);
  // The JSON parser stores `5.0`, and integers too big for 64 bits, as floating point, so both
  // count as absent.
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // Parsed text gets here only with a minus sign: `-0` gives 0, `-1` is refused.
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<int> small(const Json& object, const char* key) {
  auto value = count(object, key);
  // 2147483647 passes and 2147483648 is absent; the cast alone would turn it negative.
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<double> number(const Json& object, const char* key) {
  auto found = object.find(key);
  // Integers pass too, so an `encode_ms` of 3 reads as 3.0.
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<std::string> text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Every key read must be there: one that is not leaves `ok` false.
struct Reader {
  const Json& object;
  // Only ever falls: one bad key spoils the whole object, however many good ones follow.
  bool ok = true;

  template <typename T>
  T take(std::optional<T> value) {
    // A zero value stands in so that the remaining reads can go on; the caller must test `ok`
    // before using the results.
    if (!value) {
      ok = false;
      return T{};
    }
    return *value;
  }
  std::uint64_t counter(const char* key) { return take(count(object, key)); }
  int integer(const char* key) { return take(small(object, key)); }
  double real(const char* key) { return take(number(object, key)); }
  std::string string(const char* key) { return take(text(object, key)); }
};

// Compares with takeStateName, so the spellings live in one place. A name outside the list gives
// kUnknown and does not reject the status, whose `stateName` keeps the text.
TakeState stateNamed(std::string_view name) {
  for (TakeState state : {TakeState::kStarting, TakeState::kRecording, TakeState::kFinishing, TakeState::kSaved,
                          TakeState::kFailed}) {
    if (takeStateName(state) == name) return state;
  }
  return TakeState::kUnknown;
}

std::optional<Stats> readStats(const Json& object) {
  Reader read{object};
  Stats stats;
  stats.clients = read.integer("clients");
  stats.pendingHello = read.integer("pending_hello");
  stats.encodedFrames = read.counter("encoded_frames");
  stats.droppedRaw = read.counter("dropped_raw");
  stats.droppedPeers = read.counter("dropped_peers");
  stats.encodeMs = read.real("encode_ms");
  stats.encodeInflight = read.integer("encode_inflight");
  // This one key decides for the whole group: with it, each diagnostic below is required; without
  // it the others are ignored and `diagnostics` stays empty.
  if (object.contains("credit_drops")) {
    StatsDiagnostics& d = stats.diagnostics.emplace();
    d.creditDrops = read.counter("credit_drops");
    d.sendDrops = read.counter("send_drops");
    d.resyncWaitDrops = read.counter("resync_wait_drops");
    d.idrResyncs = read.counter("idr_resyncs");
    d.ackRttMs = read.real("ack_rtt_ms");
    d.ackOldestMs = read.real("ack_oldest_ms");
    d.ackRttMaxMs = read.real("ack_rtt_max_ms");
    d.maxPendingAcks = read.counter("max_pending_acks");
    d.maxUnackedObserved = read.counter("max_unacked_observed");
    d.previewWidth = read.integer("preview_width");
    d.previewHeight = read.integer("preview_height");
    d.previewReplaced = read.counter("preview_replaced");
    d.recordReplaced = read.counter("record_replaced");
    d.recordWidth = read.integer("record_width");
    d.recordHeight = read.integer("record_height");
    d.recordEncodedFrames = read.counter("record_encoded_frames");
    d.recordEncodeMs = read.real("record_encode_ms");
    d.recordEncoderFailures = read.counter("record_encoder_failures");
    d.maxMovieWorkObserved = read.counter("max_movie_work_observed");
  }
  if (!read.ok) return std::nullopt;
  return stats;
}

std::optional<RecordingStatus> readStatus(const Json& object) {
  Reader read{object};
  RecordingStatus status;
  status.id = read.string("id");
  status.stateName = read.string("state");
  status.state = stateNamed(status.stateName);
  status.path = read.string("path");
  status.frames = read.counter("frames");
  status.dropped = read.counter("dropped");
  status.duration = read.real("duration");
  status.width = read.integer("width");
  status.height = read.integer("height");
  status.error = read.string("error");
  // A take's status has these four; a refusal none of them.
  if (object.contains("target_fps")) {
    status.targetFps = read.integer("target_fps");
    status.recentFps = read.real("recent_fps");
    status.throttled = read.counter("throttled");
    status.replaced = read.counter("replaced");
  }
  // May be left out, but a null here is no string and rejects the whole status.
  if (object.contains("preserved_path")) status.preservedPath = read.string("preserved_path");
  if (!read.ok) return std::nullopt;
  return status;
}

// Takes both letter cases; -1 lets decodePath test a digit before doing arithmetic with it.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// stateNamed matches against these words, so changing one changes what is parsed. A new state
// needs a case here and a place in stateNamed's list, or its name reads back as kUnknown.
std::string_view takeStateName(TakeState state) {
  switch (state) {
    case TakeState::kStarting: return "starting";
    case TakeState::kRecording: return "recording";
    case TakeState::kFinishing: return "finishing";
    case TakeState::kSaved: return "saved";
    case TakeState::kFailed: return "failed";
    case TakeState::kUnknown: break;
  }
  return "unknown";
}

std::string RecordingStatus::decodedPath() const { return decodePath(path); }

std::optional<std::string> RecordingStatus::decodedPreservedPath() const {
  if (!preservedPath) return std::nullopt;
  return decodePath(*preservedPath);
}

Event parseEvent(std::string_view line, double receivedAt) {
  // Built first so that each early return below still carries the line and its time.
  OtherEvent other{"", std::string(line), false, receivedAt};
  Json object = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return other;
  auto type = text(object, "type");
  if (!type) return other;
  // From here a failed read keeps the type: an OtherEvent of type `stats` is a stats line with a
  // key missing or of the wrong kind.
  other.type = *type;
  if (*type == "ready") {
    auto port = count(object, "port");
    // Checked before the narrowing cast, which would turn 65537 into port 1.
    if (!port || *port == 0 || *port > 65535) return other;
    return Ready{static_cast<std::uint16_t>(*port), std::string(line), receivedAt};
  }
  if (*type == "stats") {
    auto stats = readStats(object);
    if (!stats) return other;
    stats->line = line;
    stats->receivedAt = receivedAt;
    return *std::move(stats);
  }
  if (*type == "recording") {
    auto status = readStatus(object);
    if (!status) return other;
    status->line = line;
    status->receivedAt = receivedAt;
    return *std::move(status);
  }
  if (*type == "error") {
    auto message = text(object, "message");
    if (!message) return other;
    return ErrorEvent{*message, std::string(line), receivedAt};
  }
  return other;
}

const std::string& eventLine(const Event& event) {
  // Each alternative of Event must have a `line` string. The spelled-out return type keeps this a
  // reference; a deduced one would be a copy that dies at once.
  return std::visit([](const auto& value) -> const std::string& { return value.line; }, event);
}

std::string decodePath(std::string_view sent) {
  // A path that starts with a slash is taken as plain, percent signs included: `/a%20b` stays as
  // it is, while `%2Fa` becomes `/a`.
  if (sent.empty() || sent.front() == '/') return std::string(sent);
  std::string bytes;
  bytes.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // A percent sign without two hex digits after it stays a plain byte, as in `50%` or `%4`.
    if (sent[i] == '%' && i + 2 < sent.size() && hexDigit(sent[i + 1]) >= 0 && hexDigit(sent[i + 2]) >= 0) {
      // `%2F` gives 2 * 16 + 15 = 47, the slash. Both digits are then skipped, so nothing is
      // decoded twice: `%2541` gives `%41`.
      bytes += static_cast<char>(hexDigit(sent[i + 1]) * 16 + hexDigit(sent[i + 2]));
      i += 2;
    } else {
      bytes += sent[i];
    }
  }
  return bytes;
}

void EventLineSplitter::append(std::span<const char> bytes, std::vector<Line>& out) {
  while (!bytes.empty()) {
    const auto feed = std::find(bytes.begin(), bytes.end(), '\n');
    const std::size_t size = static_cast<std::size_t>(feed - bytes.begin());
    if (!dropping_) {
      // While not dropping, `pending_` is below the limit on entry, so the subtraction cannot
      // wrap.
      pending_.append(bytes.data(), std::min(size, kMaximumEventLineBytes - pending_.size()));
      // 4096 bytes and no line feed among them: longer than any event line.
      if (pending_.size() == kMaximumEventLineBytes) {
        out.push_back({std::move(pending_), true});
        // A moved-from string has no promised content, so it is emptied before reuse.
        pending_.clear();
        dropping_ = true;
      }
    }
    if (feed == bytes.end()) return;
    // This line feed ends a line whose start was already handed out as cut, so it yields no second
    // entry.
    if (dropping_) {
      dropping_ = false;
    } else {
      out.push_back({std::move(pending_), false});
      pending_.clear();
    }
    bytes = bytes.subspan(size + 1);
  }
}

// For the end of the stream: hands out a last line that had no line feed. The tail of an overlong
// line gives nothing, since `pending_` is empty while dropping.
std::optional<EventLineSplitter::Line> EventLineSplitter::finish() {
  dropping_ = false;
  if (pending_.empty()) return std::nullopt;
  Line last{std::move(pending_), false};
  pending_.clear();
  return last;
}

}  // namespace zorvane::client
