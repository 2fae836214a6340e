// The client library's Encoder, as a C++ parent uses it: the event lines it
// types and the paths it decodes, then the real encoder started through it,
// with takes saved (judged by ffprobe), paths that need JSON escaping, the
// encoder's own reasons for what it refused, and an encoder that ends while
// it is being written to.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ffprobe.h"
#include "support/protocol_log.h"
#include "support/temp_dir.h"
#include "zorvane-client/encoder.h"
#include "zorvane-client/events.h"
#include "zorvane-client/monotonic.h"
#include "zorvane-client/records.h"
#include "zorvane-client/test_pattern.h"

extern char** environ;

namespace zorvane::client {
namespace {

// --- lines out of the encoder's output --------------------------------------

struct SplitCase {
  const char* name;
  std::string bytes;
  std::vector<EventLineSplitter::Line> lines;  // finish()'s last one included
};

std::vector<SplitCase> splitCases() {
  const std::string longest(4095, 'a');  // with its line feed, 4096 bytes: a whole line
  const std::string tooLong(4096, 'b');
  const std::string farTooLong(10000, 'c');
  return {
      {"lines_in_order", "{\"a\":1}\n{\"b\":2}\n", {{"{\"a\":1}", false}, {"{\"b\":2}", false}}},
      {"an_empty_line_is_a_line", "\n{}\n", {{"", false}, {"{}", false}}},
      {"the_longest_line_whole", longest + "\nx\n", {{longest, false}, {"x", false}}},
      {"one_byte_more_is_cut_off", tooLong + "\nx\n", {{tooLong, true}, {"x", false}}},
      {"the_rest_of_a_long_line_dropped", farTooLong + "\nx\n", {{std::string(4096, 'c'), true}, {"x", false}}},
      {"a_last_line_without_its_feed", "x\ny", {{"x", false}, {"y", false}}},
      {"a_long_last_line_without_its_feed", farTooLong, {{std::string(4096, 'c'), true}}},
  };
}

class EventLineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(EventLineSplitterTest, GivesTheSameBoundedLinesWhereverTheReadsSplitTheBytes) {
  const SplitCase& c = GetParam();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4095}, std::size_t{4096},
                            std::size_t{4097}, c.bytes.size()}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
    EventLineSplitter splitter;
    std::vector<EventLineSplitter::Line> out;
    for (std::size_t at = 0; at < c.bytes.size(); at += chunk) {
      splitter.append(std::span(c.bytes).subspan(at, std::min(chunk, c.bytes.size() - at)), out);
    }
    if (auto last = splitter.finish()) out.push_back(*last);
    ASSERT_EQ(out.size(), c.lines.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].text, c.lines[i].text) << "line " << i;
      EXPECT_EQ(out[i].cutOff, c.lines[i].cutOff) << "line " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, EventLineSplitterTest, testing::ValuesIn(splitCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// --- typed events -------------------------------------------------------------

constexpr char kBaseStats[] =
    R"json({"clients":1,"dropped_peers":2,"dropped_raw":3,"encode_inflight":1,"encode_ms":4.5,"encoded_frames":6,"pending_hello":0,"type":"stats"})json";
constexpr char kFullStats[] =
    R"json({"ack_oldest_ms":1.5,"ack_rtt_max_ms":9.25,"ack_rtt_ms":2.5,"clients":0,"credit_drops":7,"dropped_peers":0,"dropped_raw":0,"encode_inflight":0,"encode_ms":0,"encoded_frames":0,"idr_resyncs":8,"max_movie_work_observed":2,"max_pending_acks":3,"max_unacked_observed":6,"pending_hello":1,"preview_height":360,"preview_replaced":11,"preview_width":640,"record_encode_ms":3.75,"record_encoded_frames":12,"record_encoder_failures":1,"record_height":720,"record_replaced":13,"record_width":1080,"resync_wait_drops":9,"send_drops":10,"type":"stats"})json";
constexpr char kFailedStatus[] =
    R"json({"dropped":1,"duration":0,"error":"recording sample append failed (-28)","frames":40,"height":720,"id":"0b7e2a4c-1d3f-4e5a-9b6c-7d8e9f0a1b2c","path":"/v/take.mp4","preserved_path":"%2Fv/caf%E9.partial","recent_fps":29.5,"replaced":2,"state":"failed","target_fps":30,"throttled":5,"type":"recording","width":1080})json";
constexpr char kRefusal[] =
    R"json({"dropped":0,"duration":0,"error":"recording start time is invalid","frames":0,"height":0,"id":"0b7e2a4c-1d3f-4e5a-9b6c-7d8e9f0a1b2c","path":"take.mp4","state":"failed","type":"recording","width":0})json";

TEST(ParseEvent, GivesEveryKindItsKeysTyped) {
  auto ready = parseEvent(R"({"port":40123,"recording_hd":true,"type":"ready"})", 5.0);
  ASSERT_TRUE(std::holds_alternative<Ready>(ready));
  EXPECT_EQ(std::get<Ready>(ready).port, 40123);
  EXPECT_EQ(std::get<Ready>(ready).receivedAt, 5.0);

  auto base = parseEvent(kBaseStats);
  ASSERT_TRUE(std::holds_alternative<Stats>(base));
  const Stats& stats = std::get<Stats>(base);
  EXPECT_EQ(std::make_tuple(stats.clients, stats.droppedPeers, stats.droppedRaw, stats.encodeInflight,
                            stats.encodeMs, stats.encodedFrames, stats.pendingHello),
            std::make_tuple(1, 2u, 3u, 1, 4.5, 6u, 0));
  EXPECT_FALSE(stats.diagnostics);
  EXPECT_EQ(stats.line, kBaseStats);

  auto full = parseEvent(kFullStats);
  ASSERT_TRUE(std::holds_alternative<Stats>(full));
  ASSERT_TRUE(std::get<Stats>(full).diagnostics);
  const StatsDiagnostics& d = *std::get<Stats>(full).diagnostics;
  EXPECT_EQ(std::make_tuple(d.creditDrops, d.sendDrops, d.resyncWaitDrops, d.idrResyncs, d.maxPendingAcks,
                            d.maxUnackedObserved, d.previewReplaced, d.recordReplaced, d.recordEncodedFrames,
                            d.recordEncoderFailures, d.maxMovieWorkObserved),
            std::make_tuple(7u, 10u, 9u, 8u, 3u, 6u, 11u, 13u, 12u, 1u, 2u));
  EXPECT_EQ(std::make_tuple(d.previewWidth, d.previewHeight, d.recordWidth, d.recordHeight),
            std::make_tuple(640, 360, 1080, 720));
  EXPECT_EQ(std::make_tuple(d.ackRttMs, d.ackOldestMs, d.ackRttMaxMs, d.recordEncodeMs),
            std::make_tuple(2.5, 1.5, 9.25, 3.75));

  auto failed = parseEvent(kFailedStatus);
  ASSERT_TRUE(std::holds_alternative<RecordingStatus>(failed));
  const RecordingStatus& status = std::get<RecordingStatus>(failed);
  EXPECT_EQ(status.state, TakeState::kFailed);
  EXPECT_TRUE(status.isFinal());
  EXPECT_FALSE(status.isRefusal());
  EXPECT_EQ(std::make_tuple(status.frames, status.dropped, status.width, status.height),
            std::make_tuple(40u, 1u, 1080, 720));
  EXPECT_EQ(status.targetFps, 30);
  EXPECT_EQ(status.recentFps, 29.5);
  EXPECT_EQ(status.throttled, 5u);
  EXPECT_EQ(status.replaced, 2u);
  EXPECT_EQ(status.error, "recording sample append failed (-28)");
  EXPECT_EQ(status.preservedPath, "%2Fv/caf%E9.partial");
  EXPECT_EQ(status.decodedPreservedPath(), "/v/caf\xE9.partial");

  auto refusal = parseEvent(kRefusal);
  ASSERT_TRUE(std::holds_alternative<RecordingStatus>(refusal));
  EXPECT_TRUE(std::get<RecordingStatus>(refusal).isRefusal());
  EXPECT_FALSE(std::get<RecordingStatus>(refusal).targetFps);
  EXPECT_EQ(std::get<RecordingStatus>(refusal).error, "recording start time is invalid");

  auto error = parseEvent(R"({"message":"invalid raw frame header","type":"error"})");
  ASSERT_TRUE(std::holds_alternative<ErrorEvent>(error));
  EXPECT_EQ(std::get<ErrorEvent>(error).message, "invalid raw frame header");
}

struct OtherCase {
  const char* name;
  const char* line;
  const char* type;  // what OtherEvent::type keeps
};

const OtherCase kOtherCases[] = {
    {"not_json", "ready", ""},
    {"not_an_object", "[1,2]", ""},
    {"no_type", R"({"port":1})", ""},
    {"a_type_that_is_no_string", R"({"type":7})", ""},
    {"a_later_kind", R"({"type":"thumbnail","width":2})", "thumbnail"},
    {"ready_without_a_port", R"({"type":"ready"})", "ready"},
    {"ready_with_port_0", R"({"port":0,"type":"ready"})", "ready"},
    {"stats_missing_a_base_key", R"({"clients":1,"type":"stats"})", "stats"},
    {"status_with_a_string_count", R"({"dropped":0,"duration":0,"error":"","frames":"1","height":0,"id":"x","path":"","state":"failed","type":"recording","width":0})", "recording"},
    {"error_without_a_message", R"({"type":"error"})", "error"},
};

class OtherEventTest : public testing::TestWithParam<OtherCase> {};

TEST_P(OtherEventTest, ALineThatIsNoKnownEventKeepsItsLineAndType) {
  auto event = parseEvent(GetParam().line);
  ASSERT_TRUE(std::holds_alternative<OtherEvent>(event));
  EXPECT_EQ(std::get<OtherEvent>(event).type, GetParam().type);
  EXPECT_EQ(eventLine(event), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(All, OtherEventTest, testing::ValuesIn(kOtherCases),
                         [](const auto& test) { return std::string(test.param.name); });

struct PathCase {
  const char* name;
  std::string sent;
  std::string bytes;
};

const PathCase kPathCases[] = {
    {"utf8_as_sent", "/tmp/caf\xC3\xA9 50%/take.mp4", "/tmp/caf\xC3\xA9 50%/take.mp4"},
    {"percent_encoded_latin1", "%2Ftmp/caf%E9/take.mp4", "/tmp/caf\xE9/take.mp4"},
    {"percent_of_itself_and_a_space", "%2Fa%25b%20c%0A.mp4", "/a%b c\n.mp4"},
    {"lower_case_digits", "%2fx%e9", "/x\xE9"},
    {"a_percent_without_two_digits_stays", "%2Fa%4", "/a%4"},
    {"empty", "", ""},
};

class DecodePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(DecodePathTest, GivesTheFileSystemsBytes) { EXPECT_EQ(decodePath(GetParam().sent), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(All, DecodePathTest, testing::ValuesIn(kPathCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(TakeIds, RandomOnesAreVersion4UuidsAndTheCheckTakesWhatTheEncoderTakes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = randomUuid();
    EXPECT_TRUE(isUuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  for (const char* good : {"0B7E2A4C-1D3F-4E5A-9B6C-7D8E9F0A1B2C", "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(isUuid(good)) << good;
  }
  for (const char* bad : {"", "0b7e2a4c1d3f4e5a9b6c7d8e9f0a1b2c", "0b7e2a4c-1d3f-4e5a-9b6c-7d8e9f0a1b2", "0b7e2a4c-1d3f-4e5a-9b6c-7d8e9f0a1b2cd",
                          "0b7e2a4c-1d3f-4e5a-9b6c_7d8e9f0a1b2c", "0b7e2a4g-1d3f-4e5a-9b6c-7d8e9f0a1b2c"}) {
    EXPECT_FALSE(isUuid(bad)) << bad;
  }
}

// --- the real encoder ---------------------------------------------------------

// Our environment without ZORV_*: what a test sets is all the encoder gets.
std::vector<std::string> cleanEnvironment(std::vector<std::string> extra = {}) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("ZORV_")) out.emplace_back(*entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

EncoderOptions testOptions(bool sharedMemory = true) {
  EncoderOptions options;
  options.path = ZORVANE_ENCODER_PATH;
  options.environment = cleanEnvironment();
  options.sharedMemory = sharedMemory;
  options.notices = nullptr;
  options.errorOutput = nullptr;  // kept for the errors, not shown
  return options;
}

constexpr std::uint16_t kSide = 64;

// Frames at about 30 a second from id `first` on (a take paces by capture
// time); returns the next id.
std::uint64_t writeFrames(Encoder& encoder, std::uint64_t first, int count) {
  const auto frame = solidFrame(kSide, kSide, Rgb{200, 40, 40});
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    encoder.writeFrame(kSide, kSide, first + static_cast<std::uint64_t>(i), frame);
    next += std::chrono::milliseconds(33);
    std::this_thread::sleep_until(next);
  }
  return first + static_cast<std::uint64_t>(count);
}

// Every event read so far, into the schema test's log as well.
std::vector<Event> drainEvents(Encoder& encoder) {
  std::vector<Event> out;
  while (auto event = encoder.nextEvent(Milliseconds(0))) {
    test::logEncoderEvent(eventLine(*event));
    out.push_back(std::move(*event));
  }
  return out;
}

class EncoderRoadTest : public testing::TestWithParam<bool> {};

// Started, ready, a take of a profile and both times given saved where it
// was asked for, as long as it says, and the events it wrote all typed.
TEST_P(EncoderRoadTest, StartsReadyAndSavesATakeAsLongAsItSays) {
  test::TempDir folder;
  Encoder encoder = Encoder::start(testOptions(GetParam()));
  EXPECT_GT(encoder.port(), 0);
  EXPECT_EQ(encoder.ready().port, encoder.port());
  EXPECT_EQ(encoder.pool() != nullptr, GetParam());
  EXPECT_EQ(encoder.token().size(), 32u);

  const std::string path = folder.file("take.mp4");
  TakeOptions take;
  take.profile = TakeProfile{"640x360", 30};
  take.startedAt = monotonicSeconds();
  const RecordingStatus starting = encoder.startTake(path, take);
  EXPECT_TRUE(isUuid(starting.id)) << starting.id;
  EXPECT_EQ(starting.state, TakeState::kStarting);
  EXPECT_EQ(starting.path, path);
  writeFrames(encoder, 1, 30);
  const double stoppedAt = monotonicSeconds();
  const RecordingStatus saved = encoder.stopTake(starting.id, stoppedAt);
  ASSERT_EQ(saved.state, TakeState::kSaved) << saved.line;
  EXPECT_EQ(saved.path, path);
  EXPECT_EQ(saved.error, "");
  EXPECT_EQ(std::make_tuple(saved.width, saved.height, saved.targetFps), std::make_tuple(640, 360, 30));
  EXPECT_NEAR(saved.duration, stoppedAt - *take.startedAt, 0.002);
  EXPECT_GT(saved.frames, 0u);

  const test::ProbeResult probe = test::probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codecName, "h264");
  EXPECT_EQ(std::make_tuple(probe.streams[0].width, probe.streams[0].height), std::make_tuple(640, 360));
  EXPECT_EQ(probe.streams[0].readFrameCount, static_cast<std::int64_t>(saved.frames));
  EXPECT_NEAR(std::stod(probe.formatDuration), saved.duration, 0.002);
  EXPECT_EQ(test::ffmpegDecodeErrors(path), "");

  EXPECT_EQ(encoder.close(), 0);
  const auto events = drainEvents(encoder);
  ASSERT_FALSE(events.empty());
  bool readySeen = false;
  std::vector<TakeState> states;
  for (const Event& event : events) {
    EXPECT_FALSE(std::holds_alternative<OtherEvent>(event)) << eventLine(event);
    if (const auto* ready = std::get_if<Ready>(&event)) readySeen = ready->port == encoder.port();
    if (const auto* status = std::get_if<RecordingStatus>(&event); status && !status->repeated) {
      EXPECT_EQ(status->id, starting.id);
      if (states.empty() || states.back() != status->state) states.push_back(status->state);
    }
  }
  EXPECT_TRUE(readySeen);
  EXPECT_EQ(states, (std::vector<TakeState>{TakeState::kStarting, TakeState::kRecording, TakeState::kFinishing,
                                            TakeState::kSaved}));
  EXPECT_TRUE(encoder.lastStats());
}

INSTANTIATE_TEST_SUITE_P(Roads, EncoderRoadTest, testing::Bool(),
                         [](const auto& test) { return test.param ? "shared_memory" : "pipe"; });

// --- a recording split into takes ---------------------------------------------

// 320x240 frames at a steady 30 a second, the pace running on across calls
// (and across a split), ids rising.
class SteadyFrames {
 public:
  explicit SteadyFrames(Encoder& encoder) : encoder_(encoder), pattern_(320, 240) {}
  void write(int count) {
    if (written_ == 0) next_ = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next_);
      ++written_;
      encoder_.writeFrame(320, 240, written_, pattern_.frame(written_));
      next_ += std::chrono::microseconds(1000000 / 30);
    }
  }
  std::uint64_t written() const { return written_; }

 private:
  Encoder& encoder_;
  TestPattern pattern_;
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point next_;
};

// Frames that bring a take's first pictures out of its encoder, which
// holds some back for B-frames.
constexpr int kFramesPerTake = 48;

std::uint64_t accounted(const RecordingStatus& status) {
  return status.frames + status.throttled.value_or(0) + status.replaced.value_or(0) + status.dropped;
}

// When the movie's first picture is shown, as ffprobe reads it.
std::optional<double> firstPictureTime(const std::string& path) {
  const auto probe = test::runTool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                    "frame=pts_time", "-of", "csv=p=0", "file:" + path});
  if (probe.exitCode != 0) return std::nullopt;
  std::optional<double> first;
  std::size_t at = 0;
  while (at < probe.out.size()) {
    const std::size_t end = std::min(probe.out.find('\n', at), probe.out.size());
    const std::string line = probe.out.substr(at, end - at);
    if (!line.empty()) {
      const double shown = std::stod(line);
      first = first ? std::min(*first, shown) : shown;
    }
    at = end + 1;
  }
  return first;
}

// One write stops A and starts B at an instant a little ahead: every frame
// lands in one of them or is counted, A's movie ends at the instant and B's
// begins there, and both play.
TEST(Encoder, ASplitSharesTheFramesOutAndTheTakesMeetAtItsInstant) {
  test::TempDir folder;
  Encoder encoder = Encoder::start(testOptions());
  TakeOptions take;
  // 640x360 at 30 for a 30 fps camera: the pacing keeps every frame.
  take.profile = TakeProfile{"640x360", 30};
  take.startedAt = monotonicSeconds();
  const RecordingStatus first = encoder.startTake(folder.file("a.mp4"), take);
  SteadyFrames frames(encoder);
  frames.write(kFramesPerTake);
  TakeOptions next;
  next.profile = take.profile;
  const double before = monotonicSeconds();
  const RecordingStatus second = encoder.splitTake(first.id, folder.file("b.mp4"), next);
  const double after = monotonicSeconds();
  EXPECT_EQ(second.state, TakeState::kStarting);
  EXPECT_EQ(second.path, folder.file("b.mp4"));
  EXPECT_NE(second.id, first.id);
  frames.write(kFramesPerTake);
  const double stoppedAt = monotonicSeconds();
  const RecordingStatus secondSaved = encoder.stopTake(second.id, stoppedAt);
  const RecordingStatus firstSaved = encoder.waitForFinal(first.id);
  ASSERT_EQ(firstSaved.state, TakeState::kSaved) << firstSaved.line;
  ASSERT_EQ(secondSaved.state, TakeState::kSaved) << secondSaved.line;

  // The instant was kSplitLead past the call: A, from its start, lasts
  // until then within a frame, and B from there to its stop.
  constexpr double kFrame = 1.0 / 30;
  const double splitAt = *take.startedAt + firstSaved.duration;
  EXPECT_GE(splitAt, before + kSplitLead - kFrame);
  EXPECT_LE(splitAt, after + kSplitLead + kFrame);
  EXPECT_NEAR(firstSaved.duration + secondSaved.duration, stoppedAt - *take.startedAt, kFrame);

  // Every event up to a stats line after both ends: that one counts every
  // frame no take wanted.
  // Only progress comes more than once as news: the copies of the other
  // lines are marked, though the two takes' copies interleave.
  std::optional<Stats> stats;
  std::set<std::string> ended;
  std::map<std::string, std::vector<TakeState>> states;
  while (!stats) {
    auto event = encoder.nextEvent(Milliseconds(5000));
    ASSERT_TRUE(event) << "no stats line after the takes";
    test::logEncoderEvent(eventLine(*event));
    if (const auto* status = std::get_if<RecordingStatus>(&*event); status && !status->repeated) {
      auto& seen = states[status->id];
      if (seen.empty() || seen.back() != TakeState::kRecording || status->state != TakeState::kRecording) {
        seen.push_back(status->state);
      }
      if (status->isFinal()) ended.insert(status->id);
    } else if (const auto* line = std::get_if<Stats>(&*event); line && ended.size() == 2) {
      stats = *line;
    }
  }
  EXPECT_EQ(accounted(firstSaved) + accounted(secondSaved) + stats->droppedRaw, frames.written())
      << firstSaved.line << "\n" << secondSaved.line << "\n" << stats->line;
  // Each take's statuses in their own order, though they came interleaved.
  for (const auto& id : {first.id, second.id}) {
    EXPECT_EQ(states[id], (std::vector<TakeState>{TakeState::kStarting, TakeState::kRecording, TakeState::kFinishing,
                                                  TakeState::kSaved}))
        << id;
  }
  for (const RecordingStatus* saved : {&firstSaved, &secondSaved}) {
    SCOPED_TRACE(saved->path);
    const test::ProbeResult probe = test::probeMovie(saved->path);
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].readFrameCount, static_cast<std::int64_t>(saved->frames));
    EXPECT_NEAR(std::stod(probe.streams[0].duration), saved->duration, 0.002);
    EXPECT_EQ(firstPictureTime(saved->path), 0.0);
    EXPECT_EQ(test::ffmpegDecodeErrors(saved->path), "");
  }
  EXPECT_EQ(encoder.close(), 0);
  drainEvents(encoder);
}

// A split whose start the encoder refuses throws with its reason; the take
// it named was stopped all the same, unless it named no running take.
TEST(Encoder, ARefusedSplitCarriesTheEncodersReason) {
  test::TempDir folder;
  Encoder encoder = Encoder::start(testOptions());
  TakeOptions badProfile;
  badProfile.profile = TakeProfile{"800x600", 30};
  struct Case {
    const char* name;
    bool namesTheRunningTake;
    std::string path;
    TakeOptions options;
    const char* error;
  };
  const Case cases[] = {
      {"a_profile_it_has_not", true, folder.file("b1.mp4"), badProfile,
       "recording resolution or target frame rate is invalid"},
      {"not_an_mp4", true, folder.file("b2.mov"), {}, "recording destination or state is invalid"},
      // The stop of another take is ignored: the running one goes on, and
      // no start is taken beside it.
      {"another_take", false, folder.file("b3.mp4"), {}, "recording destination or state is invalid"},
  };
  std::uint64_t id = 1;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingStatus running = encoder.startTake(folder.file("a" + std::to_string(++number) + ".mp4"));
    id = writeFrames(encoder, id, 10);
    try {
      encoder.splitTake(c.namesTheRunningTake ? running.id : randomUuid(), c.path, c.options);
      ADD_FAILURE() << "accepted";
    } catch (const TakeRefused& refused) {
      EXPECT_EQ(refused.status().error, c.error);
      EXPECT_TRUE(refused.status().isRefusal());
    }
    if (!c.namesTheRunningTake) {
      // Still taking frames: the ones written now reach it.
      id = writeFrames(encoder, id, 10);
      encoder.writeRecord(commandRecord("{\"type\":\"record_stop\",\"id\":\"" + running.id + "\"}"));
    }
    const RecordingStatus saved = encoder.waitForFinal(running.id);
    EXPECT_EQ(saved.state, TakeState::kSaved) << saved.line;
    EXPECT_EQ(saved.frames > 10, !c.namesTheRunningTake) << saved.line;
  }
  TakeOptions notAnId;
  notAnId.id = "take-2";
  EXPECT_THROW(encoder.splitTake("take-1", folder.file("c.mp4")), std::invalid_argument);
  EXPECT_THROW(encoder.splitTake(randomUuid(), folder.file("c.mp4"), notAnId), std::invalid_argument);
  EXPECT_EQ(encoder.close(), 0);
  drainEvents(encoder);
}

// The JSON of the command is the library's: quotes, backslashes, control
// characters and any Unicode reach the encoder as the very bytes of the
// path, and come back so in its statuses. A path JSON cannot carry is
// refused before anything is sent, and the encoder goes on.
TEST(Encoder, APathNeedingEscapesIsSavedUnderItsOwnBytes) {
  test::TempDir folder;
  Encoder encoder = Encoder::start(testOptions());
  EXPECT_THROW(encoder.startTake(folder.file("caf\xE9.mp4")), std::invalid_argument);

  const std::string path = folder.file("take \"quoted\" back\\slash\ttab caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA5.mp4");
  const RecordingStatus starting = encoder.startTake(path);
  EXPECT_EQ(starting.path, path);
  writeFrames(encoder, 1, 15);
  const RecordingStatus saved = encoder.stopTake(starting.id);
  ASSERT_EQ(saved.state, TakeState::kSaved) << saved.line;
  EXPECT_EQ(saved.path, path);
  EXPECT_EQ(saved.decodedPath(), path);
  ASSERT_TRUE(std::filesystem::exists(path));
  const test::ProbeResult probe = test::probeMovie(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.streams.at(0).readFrameCount, static_cast<std::int64_t>(saved.frames));
  EXPECT_EQ(encoder.close(), 0);
  drainEvents(encoder);
}

// The encoder's reason for refusing to start reaches the caller: the ones
// that show from here before anything starts (the token never repeated),
// the encoder's own line on its standard error, and its "error" event.
struct StartCase {
  const char* name;
  std::function<void(EncoderOptions&)> change;
  bool invalidConfiguration;
  const char* said;          // in what()
  const char* encoderLine;   // in encoderLine(), or "" for none
};

int busyPort(int& socketFd) {
  socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socketFd, 1) != 0 ||
      ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

TEST(Encoder, ARefusedStartCarriesTheEncodersReason) {
  int listener = -1;
  const int port = busyPort(listener);
  ASSERT_GT(port, 0);
  const StartCase cases[] = {
      {"a_short_token", [](EncoderOptions& o) { o.token = "secret-short"; }, true, "ZORV_VIDEO_TOKEN", ""},
      {"a_token_byte_outside_the_set", [](EncoderOptions& o) { o.token = "0123456789abcdef!"; }, true,
       "byte 17 of 17", ""},
      {"an_odd_preview_width", [](EncoderOptions& o) { o.arguments = {"--preview-width", "3"}; }, true,
       "invalid helper configuration", "--preview-width"},
      {"half_a_preview_size", [](EncoderOptions& o) { o.environment = cleanEnvironment({"ZORV_PREVIEW_WIDTH=320"}); },
       true, "invalid helper configuration", "ZORV_PREVIEW"},
      {"a_port_in_use", [port](EncoderOptions& o) { o.arguments = {"--port", std::to_string(port)}; }, false,
       "video listener failed", ""},
      {"no_such_program", [](EncoderOptions& o) { o.path = "/nonexistent/zorvane-encoder"; }, false,
       "No such file or directory", ""},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderOptions options = testOptions();
    c.change(options);
    try {
      Encoder::start(options);
      ADD_FAILURE() << "started";
    } catch (const InvalidConfiguration& refused) {
      EXPECT_TRUE(c.invalidConfiguration) << refused.what();
      EXPECT_NE(std::string(refused.what()).find(c.said), std::string::npos) << refused.what();
      if (*c.encoderLine) {
        EXPECT_NE(refused.encoderLine().find(c.encoderLine), std::string::npos) << refused.encoderLine();
        EXPECT_NE(std::string(refused.what()).find(refused.encoderLine()), std::string::npos) << refused.what();
      } else {
        EXPECT_EQ(refused.encoderLine(), "");
      }
      if (options.token) {
        EXPECT_EQ(std::string(refused.what()).find(*options.token), std::string::npos);
      }
    } catch (const EncoderError& failed) {
      EXPECT_FALSE(c.invalidConfiguration) << failed.what();
      EXPECT_NE(std::string(failed.what()).find(c.said), std::string::npos) << failed.what();
    }
  }
  ::close(listener);
}

// What the encoder refuses of a take comes back with its reason, and what
// it would end on (an id that is no UUID, a command too long) is refused
// before it is sent: the encoder is still there for the next take.
TEST(Encoder, ARefusedOrFailedTakeCarriesTheEncodersReason) {
  test::TempDir folder;
  Encoder encoder = Encoder::start(testOptions());
  struct Refusal {
    const char* name;
    std::string path;
    TakeOptions options;
    const char* error;
  };
  TakeOptions badProfile;
  badProfile.profile = TakeProfile{"800x600", 30};
  TakeOptions longAgo;
  longAgo.startedAt = monotonicSeconds() - 120;
  const Refusal refusals[] = {
      {"a_relative_path", "take.mp4", {}, "recording destination or state is invalid"},
      {"not_an_mp4", folder.file("take.mov"), {}, "recording destination or state is invalid"},
      {"a_profile_it_has_not", folder.file("a.mp4"), badProfile, "recording resolution or target frame rate is invalid"},
      {"a_start_long_ago", folder.file("b.mp4"), longAgo, "recording start time is invalid"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      encoder.startTake(r.path, r.options);
      ADD_FAILURE() << "accepted";
    } catch (const TakeRefused& refused) {
      EXPECT_EQ(refused.status().error, r.error);
      EXPECT_TRUE(refused.status().isRefusal());
      EXPECT_EQ(refused.status().path, r.path);
      EXPECT_NE(std::string(refused.what()).find(r.error), std::string::npos);
    }
  }
  TakeOptions notAnId;
  notAnId.id = "take-1";
  EXPECT_THROW(encoder.startTake(folder.file("c.mp4"), notAnId), std::invalid_argument);
  EXPECT_THROW(encoder.stopTake("take-1"), std::invalid_argument);
  EXPECT_THROW(encoder.startTake(folder.file(std::string(4100, 'n') + ".mp4")), std::invalid_argument);

  // Accepted, then failed at its first picture: its folder is not there.
  // The stop returns the failure, and so does a wait after it.
  TakeOptions ownId;
  ownId.id = "0B7E2A4C-1D3F-4E5A-9B6C-7D8E9F0A1B2C";
  const RecordingStatus starting = encoder.startTake(folder.file("missing/take.mp4"), ownId);
  EXPECT_EQ(starting.id, *ownId.id);
  // A second start while it runs is refused.
  EXPECT_THROW(encoder.startTake(folder.file("d.mp4")), TakeRefused);
  writeFrames(encoder, 1, 10);
  const RecordingStatus failed = encoder.stopTake(starting.id);
  EXPECT_EQ(failed.state, TakeState::kFailed);
  EXPECT_EQ(failed.error, "recording writer creation failed (-2)");
  EXPECT_EQ(encoder.waitForFinal(starting.id, Milliseconds(0)).line, failed.line);

  // The encoder went on through all of it.
  const RecordingStatus next = encoder.startTake(folder.file("e.mp4"));
  writeFrames(encoder, 11, 10);
  EXPECT_EQ(encoder.stopTake(next.id).state, TakeState::kSaved);
  EXPECT_THROW(encoder.waitForFinal(randomUuid(), Milliseconds(200)), EncoderError);
  EXPECT_EQ(encoder.close(), 0);
  drainEvents(encoder);
}

// A final status is written again after every stats line until the next
// take: the copies come marked, and a wait never takes one for news.
TEST(Encoder, RepeatsOfAFinalStatusAreMarked) {
  test::TempDir folder;
  Encoder encoder = Encoder::start(testOptions());
  const RecordingStatus starting = encoder.startTake(folder.file("take.mp4"));
  writeFrames(encoder, 1, 10);
  const RecordingStatus saved = encoder.stopTake(starting.id);
  ASSERT_EQ(saved.state, TakeState::kSaved);
  std::optional<RecordingStatus> repeat;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int originals = 0;
  while (!repeat && std::chrono::steady_clock::now() < deadline) {
    auto event = encoder.nextEvent(Milliseconds(500));
    if (!event) continue;
    if (auto* status = std::get_if<RecordingStatus>(&*event); status && status->isFinal()) {
      if (status->repeated) {
        repeat = *status;
      } else {
        ++originals;
      }
    }
  }
  ASSERT_TRUE(repeat) << "no copy of the saved status within 10 s";
  EXPECT_EQ(repeat->line, saved.line);
  EXPECT_EQ(originals, 1);
  EXPECT_EQ(encoder.close(), 0);
  drainEvents(encoder);
}

// Frames the encoder would end on are refused before they are sent.
TEST(Encoder, RefusesFramesTheEncoderWouldEndOn) {
  Encoder encoder = Encoder::start(testOptions());
  struct FrameCase {
    const char* name;
    std::uint16_t width;
    std::uint16_t height;
    std::uint64_t id;
    std::size_t bytes;
  };
  const FrameCase cases[] = {
      {"an_odd_width", 3, 2, 1, 3 * 2 * 4},
      {"a_side_of_0", 0, 2, 1, 0},
      {"a_side_above_1920", 1922, 2, 1, 1922 * 2 * 4},
      {"both_sides_above_1080", 1440, 1440, 1, 1440 * 1440 * 4},
      {"pixels_short_of_the_size", 64, 64, 1, 64 * 64 * 4 - 4},
      {"pixels_beyond_the_size", 64, 64, 1, 64 * 64 * 4 + 4},
      {"a_frame_id_of_0", 64, 64, 0, 64 * 64 * 4},
  };
  for (const FrameCase& c : cases) {
    const std::vector<std::uint8_t> pixels(c.bytes, 0x80);
    EXPECT_THROW(encoder.writeFrame(c.width, c.height, c.id, pixels), std::invalid_argument) << c.name;
  }
  encoder.writeFrame(1080, 1920, 1, std::vector<std::uint8_t>(1080 * 1920 * 4, 0x80));
  encoder.writeFrame(kSide, kSide, 2, solidFrame(kSide, kSide, Rgb{}));
  EXPECT_EQ(encoder.close(), 0);
  for (const Event& event : drainEvents(encoder)) {
    EXPECT_FALSE(std::holds_alternative<ErrorEvent>(event)) << eventLine(event);
  }
}

// An encoder that ends while it is written to: the next write throws
// EncoderEnded with its reason and status, on either road, instead of the
// SIGPIPE that would end this process; and nothing goes in after closeInput.
struct EndCase {
  const char* name;
  bool sharedMemory;
  bool killed;  // else it ends on a record it cannot read
};

class EncoderEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(EncoderEndTest, TheNextWriteThrowsWithTheEncodersReason) {
  const EndCase& c = GetParam();
  Encoder encoder = Encoder::start(testOptions(c.sharedMemory));
  writeFrames(encoder, 1, 3);
  if (c.killed) {
    ASSERT_EQ(::kill(encoder.pid(), SIGKILL), 0);
  } else {
    encoder.writeRecord(recordHeader(5, 3, 3, 4));  // odd sides, and a length no frame has
  }
  const auto frame = solidFrame(kSide, kSide, Rgb{});
  std::optional<EncoderEnded> ended;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::uint64_t id = 10; !ended && std::chrono::steady_clock::now() < deadline; ++id) {
    try {
      encoder.writeFrame(kSide, kSide, id, frame);
      std::this_thread::sleep_for(Milliseconds(10));
    } catch (const EncoderEnded& error) {
      ended = error;
    }
  }
  ASSERT_TRUE(ended) << "every write went through for 20 s";
  if (c.killed) {
    EXPECT_FALSE(ended->event());
    EXPECT_EQ(ended->exitStatus(), -SIGKILL);
    EXPECT_NE(std::string(ended->what()).find("exit status -9"), std::string::npos) << ended->what();
  } else {
    ASSERT_TRUE(ended->event());
    EXPECT_EQ(ended->event()->message, "invalid raw frame header");
    EXPECT_EQ(ended->exitStatus(), 1);
    EXPECT_EQ(std::string(ended->what()), "the encoder ended: invalid raw frame header");
  }
  EXPECT_THROW(encoder.startTake("/tmp/never.mp4"), EncoderEnded);
  EXPECT_EQ(encoder.close(), c.killed ? -SIGKILL : 1);
  EXPECT_THROW(encoder.writeFrame(kSide, kSide, 1000, frame), EncoderEnded);
  drainEvents(encoder);
}

const EndCase kEndCases[] = {
    {"killed_shared_memory", true, true},
    {"killed_pipe", false, true},
    {"bad_record_shared_memory", true, false},
    {"bad_record_pipe", false, false},
};

INSTANTIATE_TEST_SUITE_P(All, EncoderEndTest, testing::ValuesIn(kEndCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane::client
