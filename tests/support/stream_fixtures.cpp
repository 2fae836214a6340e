/*
 * Drives a running encoder from outside: frame records are written to the process, packets come
 * back over a loopback TCP connection, and JSON events tell its state. The event helpers are
 * layered, with waitForDiagnostics narrowing waitForStats and authenticate waiting for a client
 * count through it. ADD_FAILURE does not end a test, so callers must still check what a helper
 * returns. AcknowledgingClient connects and authenticates on the caller's thread, then leaves the
 * stream to its own thread; after that the two sides share just the mutex-guarded packet list and
 * two atomic flags.
 */
#include "support/stream_fixtures.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "zorvane-client/records.h"

namespace zorvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline already passed gives zero, so no negative timeout reaches a read.
Milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? Milliseconds(0) : left;
}

// Socket inodes of the process's open descriptors.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code failure;
  // With an error code, a process that has gone or whose descriptors may not be listed gives an
  // empty set, not an exception.
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", failure);
  if (failure) return inodes;
  for (const auto& entry : entries) {
    auto target = std::filesystem::read_symlink(entry.path(), failure);
    // A descriptor may close between the listing and this read.
    if (failure) continue;
    std::string text = target.string();
    // "socket:[12345]" has 14 characters: 8 of prefix, then 14 - 9 = 5 of inode, without the
    // bracket.
    if (text.starts_with("socket:[") && text.ends_with("]")) inodes.insert(text.substr(8, text.size() - 9));
  }
  return inodes;
}

// Lines of /proc/<pid>/net/tcp[6]: "sl local rem st ... inode", addresses as
// hex "ADDR:PORT", state 0A is LISTEN, the inode is the tenth column.
std::optional<std::uint16_t> listeningPortIn(const std::string& table, const std::set<std::string>& inodes) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // the column titles
  while (std::getline(file, line)) {
    std::istringstream columns(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The kernel joins both queue sizes with a colon, and likewise the timer's two values, so each
    // pair reads as one column.
    if (!(columns >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    // The table covers the whole network namespace; only the inode ties a row to this process.
    if (state != "0A" || !inodes.contains(inode)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
    return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
  }
  return std::nullopt;
}

}  // namespace

// Both lists are in byte order, the order in which nlohmann::json iterates an object's keys; '_'
// sorts before 'd', so "encode_ms" precedes "encoded_frames".
const std::vector<std::string> kBaseStatsKeys = {"clients",        "dropped_peers", "dropped_raw", "encode_inflight",
                                                 "encode_ms",      "encoded_frames", "pending_hello", "type"};
const std::vector<std::string> kDiagnosticStatsKeys = {
    "ack_oldest_ms",      "ack_rtt_max_ms",        "ack_rtt_ms",         "credit_drops",
    "idr_resyncs",        "max_movie_work_observed", "max_pending_acks", "max_unacked_observed",
    "preview_height",     "preview_replaced",      "preview_width",      "record_encode_ms",
    "record_encoded_frames", "record_encoder_failures", "record_height", "record_replaced",
    "record_width",       "resync_wait_drops",     "send_drops"};

// One key stands for the whole diagnostic set; the other 18 are not checked.
bool hasDiagnostics(const nlohmann::json& stats) { return stats.is_object() && stats.contains("credit_drops"); }

std::int64_t integerOf(const nlohmann::json& stats, const char* key) {
  if (!stats.is_object()) return -1;
  auto found = stats.find(key);
  // A number written as 2.0 is a float to the parser and gives -1 too.
  if (found == stats.end() || !found->is_number_integer()) return -1;
  return found->get<std::int64_t>();
}

std::optional<nlohmann::json> waitForStats(EncoderProcess& encoder,
                                           const std::function<bool(const nlohmann::json&)>& matches,
                                           Milliseconds timeout) {
  // The type is tested first, so `matches` is handed nothing but "stats" events.
  auto event = encoder.waitForEvent(
      [&matches](const EncoderEvent& candidate) { return candidate.type() == "stats" && matches(candidate.json); },
      timeout);
  if (!event) return std::nullopt;
  return event->json;
}

std::optional<nlohmann::json> waitForDiagnostics(EncoderProcess& encoder,
                                                 const std::function<bool(const nlohmann::json&)>& matches,
                                                 Milliseconds timeout) {
  // `matches` runs after the key check and may count on a diagnostic report.
  return waitForStats(
      encoder, [&matches](const nlohmann::json& stats) { return hasDiagnostics(stats) && matches(stats); }, timeout);
}

client::StreamClient connectClient(std::uint16_t port) {
  client::StreamClient stream;
  // The stream is returned even when connecting failed; isConnected() tells the two apart.
  if (!stream.connect("127.0.0.1", port, kWait)) ADD_FAILURE() << "connect to " << port << ": " << stream.error();
  return stream;
}

bool authenticate(EncoderProcess& encoder, client::StreamClient& stream, int clientsAfter) {
  if (!stream.hello(kTestToken)) {
    ADD_FAILURE() << "hello: " << stream.error();
    return false;
  }
  if (!waitForStats(encoder, [clientsAfter](const nlohmann::json& stats) {
        // The count must be exact and includes clients authenticated earlier: a second client
        // passes 2.
        return integerOf(stats, "clients") == clientsAfter;
      })) {
    ADD_FAILURE() << "no \"stats\" event with " << clientsAfter << " clients after the hello";
    return false;
  }
  return true;
}

bool serverBarrier(std::uint16_t port) {
  client::StreamClient probe;
  if (!probe.connect("127.0.0.1", port, kWait)) {
    ADD_FAILURE() << "barrier connect: " << probe.error();
    return false;
  }
  probe.sendRaw(std::string_view("\n"));  // refused at accept when the server is full: just as good
  if (!probe.waitClosed(kWait)) {
    ADD_FAILURE() << "the server did not close the barrier connection";
    return false;
  }
  return true;
}

bool writeFrame(EncoderProcess& encoder, int width, int height, std::uint64_t id, std::span<const std::uint8_t> rgba) {
  // Sides travel as 16-bit numbers, so neither may exceed 65535.
  auto record = client::frameRecord(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), id, rgba);
  if (!encoder.writeAll(record, kLongWait)) {
    ADD_FAILURE() << "frame " << id << ": " << encoder.error();
    return false;
  }
  return true;
}

std::optional<StreamUnit> readUnit(client::StreamClient& stream, Milliseconds timeout) {
  // Both reads share one deadline: if the configuration takes 4800 of 5000 ms, the frame has 200
  // left.
  auto deadline = Clock::now() + timeout;
  auto first = stream.readPacket(timeout);
  // Silence is no test failure here, so a test may also use this to show that no packet comes.
  if (!first) return std::nullopt;
  StreamUnit unit;
  if (first->type == client::kConfigurationPacket) {
    unit.configuration = client::parseConfiguration(first->payload);
    if (!unit.configuration) {
      ADD_FAILURE() << "malformed configuration packet: " << client::describePacket(*first);
      return std::nullopt;
    }
    auto frame = stream.readPacket(remaining(deadline));
    if (!frame) {
      ADD_FAILURE() << "a configuration packet without a frame packet after it: " << stream.error();
      return std::nullopt;
    }
    if (frame->type != client::kFramePacket || !frame->keyframe) {
      ADD_FAILURE() << "after a configuration packet came " << client::describePacket(*frame);
      return std::nullopt;
    }
    unit.frame = std::move(*frame);
    return unit;
  }
  if (first->type != client::kFramePacket) {
    ADD_FAILURE() << "a packet of unknown type: " << client::describePacket(*first);
    return std::nullopt;
  }
  // A keyframe that came without a configuration is returned as it is; the caller sees the empty
  // field.
  unit.frame = std::move(*first);
  return unit;
}

DecodeOutput decodeUnits(const std::vector<StreamUnit>& units) {
  DecodeOutput output;
  // Units before the first configuration are left out, having no parameter sets to decode with.
  // Later configurations are not applied: with seven units and configurations at indices 2 and 5,
  // units 2 to 6 are all decoded with those of unit 2.
  auto configured = std::find_if(units.begin(), units.end(), [](const StreamUnit& unit) {
    return unit.configuration.has_value();
  });
  if (configured == units.end()) {
    output.error = "no configuration packet";
    return output;
  }
  std::vector<std::vector<std::uint8_t>> samples;
  for (auto unit = configured; unit != units.end(); ++unit) samples.push_back(unit->frame.payload);
  return decodeLengthPrefixed(samples, configured->configuration->sps, configured->configuration->pps);
}

AcknowledgingClient::AcknowledgingClient(EncoderProcess& encoder, std::uint16_t port, int clientsAfter,
                                         Milliseconds ackDelay)
    : ackDelay_(ackDelay) {
  stream_ = connectClient(port);
  // On failure no thread starts and ready() stays false; the reason is already recorded.
  if (!stream_.isConnected() || !authenticate(encoder, stream_, clientsAfter)) return;
  ready_ = true;
  thread_ = std::thread([this] { run(); });
}

// Destroying a std::thread that is still joinable would terminate the program, so the join happens
// here even if the test never stopped the client.
AcknowledgingClient::~AcknowledgingClient() { stop(); }

// May be called again, since a joined thread is no longer joinable. Acknowledgements still held
// back are dropped, not sent.
void AcknowledgingClient::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void AcknowledgingClient::run() {
  // The delay is the same for each frame, so arrival order is also due order and looking at the
  // front is enough.
  std::deque<std::pair<std::uint64_t, Clock::time_point>> due;  // held-back acknowledgements
  while (!stopping_) {
    bool failed = false;
    while (!due.empty() && due.front().second <= Clock::now()) {
      if (!stream_.ack(due.front().first)) failed = true;
      due.pop_front();
    }
    if (failed) break;
    // Short reads, so that stop() and the next acknowledgement are seen soon.
    Milliseconds wait(50);
    if (!due.empty()) {
      auto left = std::chrono::duration_cast<Milliseconds>(due.front().second - Clock::now());
      // With 120 ms left the read waits 50, with 12 it waits 12; the floor of 1 covers a remainder
      // that rounds down to zero.
      wait = std::clamp(left, Milliseconds(1), wait);
    }
    auto packet = stream_.readPacket(wait);
    if (!packet) {
      // No packet usually means just that the short wait ran out; only a closed or broken stream
      // ends the loop.
      if (stream_.closedByPeer() || stream_.protocolError()) break;
      continue;
    }
    if (packet->type == client::kFramePacket) {
      if (ackDelay_.count() > 0) {
        due.emplace_back(packet->frameID, Clock::now() + ackDelay_);
      } else if (!stream_.ack(packet->frameID)) {
        break;
      }
    }
    // Held for the append alone, never during a read, so the test's thread is not kept waiting by
    // the network.
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(*packet));
  }
  // Set after the loop, so closedByServer() stays false while packets are still being read.
  closed_ = stream_.closedByPeer();
}

bool AcknowledgingClient::waitForFrame(std::uint64_t id, Milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& packet : packets_) {
        // A later id counts too, so waiting for 7 ends with 9 if the encoder dropped 7 and 8.
        if (packet.type == client::kFramePacket && packet.frameID >= id) return true;
      }
    }
    if (closed_) return false;
    std::this_thread::sleep_for(Milliseconds(5));
  }
  return false;
}

// A copy made under the lock, which the reader thread cannot change afterwards.
std::vector<client::Packet> AcknowledgingClient::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::optional<std::uint16_t> listeningPort(pid_t pid, Milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Read afresh each round, because the process may open its socket after the first look. One
    // look happens even with a zero timeout.
    auto inodes = socketInodes(pid);
    std::string base = "/proc/" + std::to_string(pid) + "/net/";
    for (const char* table : {"tcp", "tcp6"}) {
      if (auto port = listeningPortIn(base + table, inodes); port && *port != 0) return port;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Milliseconds(10));
  }
}

// Tracks only strings and escapes and does not validate the JSON. In "a\" b" the escaped quote
// leaves the string open, so the space is allowed; a string never closed gives false.
bool isCompactJson(std::string_view text) {
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
  }
  return !inString;
}

std::vector<std::string> keysInWrittenOrder(std::string_view text) {
  std::vector<std::string> keys;
  // The ordered type keeps keys as written, where plain json would sort them. With exceptions off,
  // malformed text is a discarded value and gives an empty list, as {} does.
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

}  // namespace zorvane::test
