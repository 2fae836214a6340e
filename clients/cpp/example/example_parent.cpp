// The smallest useful parent of zorvane-encoder: it starts the encoder (with
// a token of its own and a shared frame pool) and waits for "ready", watches
// the stream as a client (acknowledging every frame) while it writes two
// seconds of a test pattern at 30 frames per second, records those frames
// as a take when asked to, then ends the input and waits for the encoder to
// finish.
//
//   example-parent [ENCODER [STREAM.h264 [TAKE.mp4]]]
//
// ENCODER defaults to zorvane-encoder from PATH; the stream, as Annex B
// H.264, goes to STREAM.h264 when given, and the take to TAKE.mp4 (which
// must not exist yet). It prints the take's final status, then one line of
// figures with the road the frames took (the shared frame pool, or the pipe
// where this system cannot make one), and exits 0 when the encoder exited
// 0, at least one frame came back and the take, if any, was saved.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <zorvane-client/annex_b.h>
#include <zorvane-client/encoder.h>
#include <zorvane-client/stream_client.h>
#include <zorvane-client/test_pattern.h>

namespace {

namespace client = zorvane::client;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 60;
constexpr auto kFrameInterval = std::chrono::microseconds(1000000 / 30);

// Two seconds of frames, recorded as a take at `takePath` when given; the
// frames written.
int feed(client::Encoder& encoder, const char* takePath, bool& saved) {
  // The take's path goes to the encoder absolute: it guesses no folder.
  std::optional<std::string> takeId;
  if (takePath) takeId = encoder.startTake(std::filesystem::absolute(takePath).string()).id;

  // Frames in real time, the pixels bottom row first: each copied into a
  // free slot of the pool and announced, or written through the pipe.
  client::TestPattern pattern(kWidth, kHeight);
  std::vector<std::uint8_t> pixels(pattern.frameBytes());
  auto next = std::chrono::steady_clock::now();
  int written = 0;
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    pattern.render(id, pixels);
    encoder.writeFrame(kWidth, kHeight, id, pixels);
    ++written;
    next += kFrameInterval;
    std::this_thread::sleep_until(next);
  }

  if (takeId) {
    const client::RecordingStatus last = encoder.stopTake(*takeId);
    saved = last.state == client::TakeState::kSaved;
    std::printf("take %s: %llu frames, %.3f s, %s%s%s\n", last.stateName.c_str(),
                static_cast<unsigned long long>(last.frames), last.duration, last.decodedPath().c_str(),
                last.error.empty() ? "" : ": ", last.error.c_str());
  }
  return written;
}

int run(int argc, char** argv) {
  client::EncoderOptions options;
  if (argc > 1) options.path = argv[1];
  // Waits for "ready"; an encoder that refuses to start throws with its reason.
  client::Encoder encoder = client::Encoder::start(options);

  client::StreamClient stream;
  if (!stream.connect("127.0.0.1", encoder.port()) || !stream.hello(encoder.token())) {
    std::fprintf(stderr, "example-parent: cannot watch the stream: %s\n", stream.error().c_str());
    return 1;
  }
  std::atomic<int> framesBack{0};
  std::thread watcher([&] {
    client::AnnexBWriter annexB;
    std::vector<std::uint8_t> bytes;
    // Until the encoder closes the connection at its exit.
    while (auto packet = stream.readPacket(client::Milliseconds(10000))) {
      if (packet->type == client::kFramePacket) {
        stream.ack(packet->frameID);
        ++framesBack;
      }
      if (!annexB.append(*packet, bytes)) break;
    }
    if (argc > 2) std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
  });

  // The watcher ends when the encoder closes the stream, at its exit: an
  // error on the way ends the encoder first.
  int written = 0;
  bool saved = true;
  try {
    written = feed(encoder, argc > 3 ? argv[3] : nullptr, saved);
  } catch (...) {
    encoder.kill();
    watcher.join();
    throw;
  }

  // The end of the input ends the encoder; its exit closes the stream.
  const bool sharedMemory = encoder.pool() != nullptr;
  const int exitStatus = encoder.close();
  watcher.join();
  // Every line it wrote, typed: ready, stats, recording statuses.
  int eventLines = 0;
  while (auto event = encoder.nextEvent(client::Milliseconds(0))) ++eventLines;
  std::printf("frames written %d through %s, frames received %d, event lines %d, encoder exit status %d\n",
              written, sharedMemory ? "shared memory" : "the pipe", framesBack.load(), eventLines, exitStatus);
  return exitStatus == 0 && framesBack > 0 && saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const client::EncoderError& error) {  // with the encoder's reason
    std::fprintf(stderr, "example-parent: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "example-parent: %s\n", error.what());
  }
  return 1;
}
