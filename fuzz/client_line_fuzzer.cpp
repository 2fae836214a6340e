// Feeds bytes as what a stream client sends: newline framing with the
// 4096-byte limit, the hello with its token, then acknowledgements, held
// against a model of one peer's acknowledgement state.
//
// Input: byte 0 chooses how the server's sends are spaced, the rest is the
// client's byte stream. A line that starts with '#' stands for the ack
// {"type":"ack","frame_id":<rest of the line>}, so that the number forms
// reach the id rules without the fuzzer first having to find the JSON
// around them.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "stream/client_line.h"

namespace {

constexpr std::string_view kToken = "fuzz_Token-0123456789";
constexpr std::size_t kMaximumLine = 4096;
constexpr std::size_t kCredit = 6;

struct SentFrame {
  std::uint64_t id;
};

// One authenticated peer as the fan-out and the acknowledgement rules see it.
struct PeerModel {
  bool authenticated = false;
  std::deque<SentFrame> unacknowledged;
  std::uint64_t lastAcknowledged = 0;
  std::uint64_t lastSent = 0;
  std::uint64_t nextFrame = 1;

  // The encoder produces frames with gaps; the peer gets one only under its
  // credit, so some ids between its acknowledged and sent ones were skipped.
  void deliver(unsigned pattern, std::size_t line) {
    const unsigned frames = (pattern >> (line % 8)) & 1 ? 2 : 1;
    for (unsigned i = 0; i < frames; ++i) {
      const std::uint64_t id = nextFrame;
      nextFrame += 1 + ((pattern >> 4) + line + i) % 3;
      if (unacknowledged.size() >= kCredit) continue;
      lastSent = id;
      unacknowledged.push_back({id});
    }
  }

  void checkInvariants() const {
    FUZZ_CHECK(unacknowledged.size() <= kCredit);
    std::uint64_t previous = lastAcknowledged;
    for (const SentFrame& frame : unacknowledged) {
      FUZZ_CHECK(frame.id > previous);
      previous = frame.id;
    }
    FUZZ_CHECK(unacknowledged.empty() || unacknowledged.back().id == lastSent);
    FUZZ_CHECK(lastAcknowledged <= lastSent);
  }
};

enum class Outcome { kAccepted, kIgnored, kRefused };

Outcome acknowledge(PeerModel& peer, std::uint64_t frameID) {
  if (frameID == 0 || frameID > peer.lastSent) return Outcome::kRefused;
  if (frameID <= peer.lastAcknowledged) return Outcome::kIgnored;
  bool sent = false;
  for (const SentFrame& frame : peer.unacknowledged) sent = sent || frame.id == frameID;
  if (!sent) return Outcome::kRefused;
  peer.lastAcknowledged = frameID;
  while (!peer.unacknowledged.empty() && peer.unacknowledged.front().id <= frameID) peer.unacknowledged.pop_front();
  return Outcome::kAccepted;
}

// What an ack's number text must give, read from the text itself: a plain
// integer is its exact value when it fits 64 bits unsigned, a negative one
// only when it is zero; a fraction or exponent counts when its double value is
// a whole number below 2^64.
std::optional<std::uint64_t> expectedFrameID(std::string_view text) {
  const bool plain = !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
  if (plain) {
    const bool negative = text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) return std::nullopt;
    FUZZ_CHECK(error == std::errc() && end == digits.data() + digits.size());
    if (negative && value != 0) return std::nullopt;
    return value;
  }
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(value) || value < 0 || value != std::floor(value) || value >= 18446744073709551616.0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

// The rest of a '#' line is checked against the text only when it is one
// JSON number and nothing else.
bool isNumberText(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
  const auto alone = nlohmann::json::parse(text, nullptr, false);
  return !alone.is_discarded() && alone.is_number();
}

// Returns false when the server would close the connection.
bool handleLine(PeerModel& peer, const std::string& received) {
  std::string line = received;
  std::optional<std::string> numberText;
  if (!line.empty() && line.front() == '#') {
    numberText = line.substr(1);
    line = R"({"type":"ack","frame_id":)" + *numberText + "}";
  }
  auto parsed = zorvane::parseClientLine(line);
  const auto reference = nlohmann::json::parse(line, nullptr, false);
  // The reader ends its input at a NUL byte; JSON itself has none.
  const bool objectWithType = line.find('\0') == std::string::npos && !reference.is_discarded() && reference.is_object() && reference.contains("type") &&
                              reference["type"].is_string();
  FUZZ_CHECK(parsed.has_value() == objectWithType);
  if (!parsed) return false;

  if (!peer.authenticated) {
    const nlohmann::json& object = *parsed;
    bool expected = object["type"] == "hello";
    if (expected) {
      auto token = object.find("token");
      expected = token != object.end() && token->is_string() && token->get<std::string>().size() <= 128 &&
                 token->get<std::string>() == kToken;
    }
    FUZZ_CHECK(zorvane::isValidHello(object, kToken) == expected);
    if (!expected) return false;
    peer.authenticated = true;
    return true;
  }

  if ((*parsed)["type"] != "ack") return false;
  auto frameID = zorvane::acknowledgedFrameID(*parsed);
  const auto& member = parsed->find("frame_id");
  if (member == parsed->end() || !member->is_number()) FUZZ_CHECK(!frameID);
  if (numberText && isNumberText(*numberText)) {
    FUZZ_CHECK(frameID == expectedFrameID(*numberText));
  }
  if (!frameID) return false;

  const std::uint64_t before = peer.lastAcknowledged;
  const Outcome outcome = acknowledge(peer, *frameID);
  peer.checkInvariants();
  if (outcome == Outcome::kIgnored) FUZZ_CHECK(peer.lastAcknowledged == before);
  if (outcome == Outcome::kAccepted) {
    FUZZ_CHECK(peer.lastAcknowledged == *frameID);
    FUZZ_CHECK(peer.unacknowledged.empty() || peer.unacknowledged.front().id > *frameID);
  }
  return outcome != Outcome::kRefused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned pattern = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Token comparison answers equality whatever the lengths.
  const std::string_view half = bytes.substr(0, bytes.size() / 2);
  FUZZ_CHECK(zorvane::constantTimeEqual(half, kToken) == (half == kToken));
  FUZZ_CHECK(zorvane::constantTimeEqual(bytes, half) == (bytes == half));

  PeerModel peer;
  std::string input;
  std::size_t lines = 0;
  for (char byte : bytes) {
    if (byte != '\n') {
      // A 4097th byte before the line feed closes the connection.
      if (input.size() == kMaximumLine) return 0;
      input.push_back(byte);
      continue;
    }
    if (input.empty()) return 0;
    FUZZ_CHECK(input.size() <= kMaximumLine);
    if (peer.authenticated) peer.deliver(pattern, lines);
    if (!handleLine(peer, input)) return 0;
    ++lines;
    input.clear();
  }
  return 0;
}
