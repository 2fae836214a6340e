// FrameReader reading a pipe the test writes, handing over to the test's own
// loop: frames and commands reach the sink in the order they were read, one
// frame waits at most and the newest replaces it, and the frames carry the
// time of the reader's clock.
#include "intake/frame_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/big_endian.h"
#include "support/manual_clock.h"
#include "support/test_loop.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint32_t length, std::uint16_t width, std::uint16_t height, std::uint64_t id) {
  Bytes bytes(16);
  storeBigEndian(bytes.data(), length);
  storeBigEndian(bytes.data() + 4, width);
  storeBigEndian(bytes.data() + 6, height);
  storeBigEndian(bytes.data() + 8, id);
  return bytes;
}

// A 2 x 2 frame whose pixels all hold the low byte of its id.
Bytes frameRecord(std::uint64_t id) {
  Bytes bytes = header(16, 2, 2, id);
  bytes.insert(bytes.end(), 16, static_cast<std::uint8_t>(id));
  return bytes;
}

Bytes commandRecord(const std::string& text) {
  Bytes bytes = header(static_cast<std::uint32_t>(text.size()), 0, 0, 0);
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

bool writeAll(int fd, const Bytes& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    offset += static_cast<std::size_t>(written);
  }
  return true;
}

// What the reader handed over, one line each, in the order it came.
class SinkLog : public FrameSink {
 public:
  void onFramesWaiting() override {
    lines.push_back("waiting");
    if (takeWhenWaiting && reader) {
      if (auto frame = reader->takeFrame()) onFrame(*frame);
    }
  }
  void onFrame(const RawFrame& frame) override {
    lines.push_back("frame " + std::to_string(frame.id));
    frames.push_back(frame);
  }
  void onCommand(const std::vector<std::uint8_t>& command) override {
    lines.push_back("command " + std::string(command.begin(), command.end()));
  }
  void onInputEnd() override {
    lines.push_back("end");
    over = true;
  }
  void onInputError(const std::string& message) override {
    lines.push_back("error " + message);
    over = true;
  }
  void onReaderFailure(const EncoderFailure& failure) override {
    lines.push_back("failure " + failure.description());
    over = true;
  }

  std::vector<std::string> lines;
  std::vector<RawFrame> frames;  // handed over by onFrame or taken
  bool over = false;             // the reader has said its last
  // As the product does: the waiting frame is taken as soon as the loop hears of it.
  bool takeWhenWaiting = false;
  FrameReader* reader = nullptr;
};

// A clock the reader reads once per record, as its header arrives: its nth
// reading tells the test that every record before the nth is handed over.
class HeaderClock : public Clock {
 public:
  double now() const override {
    {
      std::lock_guard guard(mutex_);
      ++readings_;
    }
    read_.notify_all();
    return 1234.5;
  }
  bool waitForReadings(int count) const {
    std::unique_lock guard(mutex_);
    return read_.wait_for(guard, test::TestLoop::kWait, [&] { return readings_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable int readings_ = 0;
};

// A pipe the reader reads and the test writes; the reader is started on it.
class ReaderFixture {
 public:
  explicit ReaderFixture(Clock* clock = nullptr) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    reader_ = std::make_unique<FrameReader>(loop_.loop(), clock ? *clock : clock_, nullptr, readEnd_);
    sink_->reader = reader_.get();
  }
  ~ReaderFixture() {
    // A test that failed early leaves the reader reading: the end of its
    // input ends it, before the loop it posts to goes.
    closeInput();
    if (started_) {
      EXPECT_TRUE(waitForTheEnd());
    }
    ::close(readEnd_);
  }

  void write(const Bytes& bytes) { EXPECT_TRUE(writeAll(writeEnd_, bytes)); }
  void closeInput() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
  }
  void start() {
    started_ = true;
    reader_->start(sink_);
  }
  bool waitForTheEnd() { return loop_.runUntil([&] { return sink_->over; }); }
  std::optional<RawFrame> takeFrame() {
    std::optional<RawFrame> frame;
    loop_.call([&] { frame = reader_->takeFrame(); });
    return frame;
  }
  std::uint64_t dropped() {
    nlohmann::json stats;
    loop_.call([&] { reader_->addStats(stats); });
    return stats["dropped_raw"].get<std::uint64_t>();
  }

  test::TestLoop loop_;
  test::ManualClock clock_{1234.5};
  std::shared_ptr<SinkLog> sink_ = std::make_shared<SinkLog>();
  std::unique_ptr<FrameReader> reader_;
  int readEnd_ = -1;
  int writeEnd_ = -1;
  bool started_ = false;
};

// A record as the parent writes it: a frame by id, a command by its text,
// or bytes as they are.
using Record = std::variant<std::uint64_t, std::string, Bytes>;

struct HandOverCase {
  const char* name;
  std::vector<Record> records;
  std::vector<std::string> heard;
  std::optional<std::uint64_t> waitingAtTheEnd;
  std::uint64_t dropped;
};

const HandOverCase kHandOverCases[] = {
    {"TheNewestFrameReplacesTheOneWaiting",
     {1u, 2u, 3u},
     {"waiting", "end"}, 3, 2},
    {"TheFrameWaitingWhenACommandComesIsHandedOverAheadOfIt",
     {1u, 2u, std::string("a"), 3u},
     {"waiting", "frame 2", "command a", "waiting", "end"}, 3, 1},
    {"ACommandWithNoFrameWaitingGoesAlone",
     {std::string("a"), 1u},
     {"command a", "waiting", "end"}, 1, 0},
    {"CommandsKeepTheirOrderAmongTheFrames",
     {1u, std::string("a"), std::string("b"), 2u, 3u, std::string("c")},
     {"waiting", "frame 1", "command a", "command b", "waiting", "frame 3", "command c", "end"}, std::nullopt, 1},
    {"AFrameWhoseIdGoesBackEndsTheInputAfterWhatCameBefore",
     {1u, 2u, 2u, 3u},
     {"waiting", "error invalid raw frame header"}, 2, 1},
    {"ATruncatedFrameEndsTheInput",
     {1u, Bytes{0, 0, 0, 16, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 9, 9, 9}},
     {"waiting", "error truncated raw frame"}, 1, 0},
    {"ACommandTooLongEndsTheInput",
     {1u, commandRecord(std::string(4097, 'x'))},
     {"waiting", "error invalid recording command framing"}, 1, 0},
};

class FrameReaderHandOverTest : public testing::TestWithParam<HandOverCase> {};

// Everything is written before the reader starts, and the loop takes no
// frame until the input has ended: what the sink hears follows from the
// records alone.
TEST_P(FrameReaderHandOverTest, HandsOverInTheOrderRead) {
  const HandOverCase& test = GetParam();
  ReaderFixture reader;
  for (const Record& record : test.records) {
    if (const auto* id = std::get_if<std::uint64_t>(&record)) reader.write(frameRecord(*id));
    if (const auto* text = std::get_if<std::string>(&record)) reader.write(commandRecord(*text));
    if (const auto* bytes = std::get_if<Bytes>(&record)) reader.write(*bytes);
  }
  reader.closeInput();
  reader.start();
  ASSERT_TRUE(reader.waitForTheEnd()) << "the reader never said its last";
  EXPECT_EQ(reader.sink_->lines, test.heard);
  const auto waiting = reader.takeFrame();
  EXPECT_EQ(waiting ? std::optional(waiting->id) : std::nullopt, test.waitingAtTheEnd);
  EXPECT_EQ(reader.dropped(), test.dropped);
  if (waiting) reader.sink_->frames.push_back(*waiting);
  for (const RawFrame& frame : reader.sink_->frames) {
    SCOPED_TRACE("frame " + std::to_string(frame.id));
    EXPECT_EQ(frame.capturedAt, 1234.5) << "stamped on the reader's clock";
    ASSERT_NE(frame.pixels, nullptr);
    EXPECT_EQ(frame.pixels[15], static_cast<std::uint8_t>(frame.id)) << "its own pixels";
  }
}

INSTANTIATE_TEST_SUITE_P(All, FrameReaderHandOverTest, testing::ValuesIn(kHandOverCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReader, StampsEachFrameWhenItsHeaderArrives) {
  ReaderFixture reader;
  reader.sink_->takeWhenWaiting = true;
  reader.start();
  for (std::uint64_t id = 1; id <= 3; ++id) {
    reader.clock_.set(2000.0 + static_cast<double>(id));
    reader.write(frameRecord(id));
    ASSERT_TRUE(reader.loop_.runUntil([&] { return reader.sink_->frames.size() == id; }));
  }
  reader.closeInput();
  ASSERT_TRUE(reader.waitForTheEnd());
  for (const RawFrame& frame : reader.sink_->frames) EXPECT_EQ(frame.capturedAt, 2000.0 + static_cast<double>(frame.id));
}

// The loop hears that frame 1 waits, but gets to it only after the reader
// has handed frame 1 over ahead of a command and put frame 2, read after the
// command, in its place: frame 2 must still reach the loop after the command.
TEST(FrameReader, AFrameReadAfterACommandNeverReachesTheLoopBeforeIt) {
  HeaderClock clock;
  ReaderFixture reader(&clock);
  reader.sink_->takeWhenWaiting = true;
  reader.write(frameRecord(1));
  reader.write(commandRecord("a"));
  reader.write(frameRecord(2));
  // A fourth header, whose reading tells that frame 2 waits; its id does not
  // go up, so the reader stops there.
  reader.write(frameRecord(2));
  reader.closeInput();
  reader.start();
  ASSERT_TRUE(clock.waitForReadings(4)) << "the reader never reached the fourth record";
  ASSERT_TRUE(reader.waitForTheEnd());
  EXPECT_EQ(reader.sink_->lines, (std::vector<std::string>{"waiting", "frame 1", "command a", "waiting", "frame 2",
                                                           "error invalid raw frame header"}));
  EXPECT_EQ(reader.dropped(), 0u);
}

// The reader and the loop at their own paces, as in the product: whatever
// the timing, the loop sees frames in the order read and never one from
// before a command after it, every frame is seen or counted as dropped, and
// the frame read last before each command is never lost.
TEST(FrameReader, KeepsTheOrderWhileTheLoopTakesFramesAsItGoes) {
  constexpr std::uint64_t kFrames = 3000;
  constexpr std::uint64_t kCommandEvery = 7;
  ReaderFixture reader;
  reader.sink_->takeWhenWaiting = true;
  reader.start();
  std::thread writer([&] {
    Bytes all;
    for (std::uint64_t id = 1; id <= kFrames; ++id) {
      const Bytes frame = frameRecord(id);
      all.insert(all.end(), frame.begin(), frame.end());
      if (id % kCommandEvery == 0) {
        const Bytes command = commandRecord("after " + std::to_string(id));
        all.insert(all.end(), command.begin(), command.end());
      }
    }
    EXPECT_TRUE(writeAll(reader.writeEnd_, all));
    reader.closeInput();
  });
  const bool ended = reader.waitForTheEnd();
  writer.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(reader.sink_->lines.back(), "end");

  std::uint64_t last = 0;
  std::uint64_t seen = 0;
  std::uint64_t commands = 0;
  for (const std::string& line : reader.sink_->lines) {
    if (line.rfind("frame ", 0) == 0) {
      const std::uint64_t id = std::stoull(line.substr(6));
      EXPECT_GT(id, last) << "frames never go back";
      last = id;
      ++seen;
    } else if (line.rfind("command after ", 0) == 0) {
      ++commands;
      EXPECT_EQ(std::stoull(line.substr(14)), last) << "the frame before a command comes just before it";
    }
  }
  EXPECT_EQ(commands, kFrames / kCommandEvery);
  EXPECT_FALSE(reader.takeFrame());
  EXPECT_EQ(seen + reader.dropped(), kFrames);
}

}  // namespace
}  // namespace zorvane
