// The smallest useful parent of zorvane-encoder: it starts the encoder with a
// token of its own and a shared frame pool, waits for "ready", watches the
// stream as a client (acknowledging every frame) while it writes two seconds
// of a test pattern at 30 frames per second, then ends the input and waits
// for the encoder to finish.
//
//   example-parent [ENCODER [STREAM.h264]]
//
// ENCODER defaults to zorvane-encoder from PATH; the stream, as Annex B
// H.264, goes to STREAM.h264 when given. It prints one line of figures, with
// the road the frames took (the shared frame pool, or the pipe where this
// system cannot make one), and exits 0 when the encoder exited 0 and at
// least one frame came back.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <zorvane-client/annex_b.h>
#include <zorvane-client/child_process.h>
#include <zorvane-client/frame_writer.h>
#include <zorvane-client/stream_client.h>
#include <zorvane-client/test_pattern.h>

extern char** environ;

namespace {

namespace client = zorvane::client;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 60;
constexpr auto kFrameInterval = std::chrono::microseconds(1000000 / 30);

// A fresh secret for this run; it reaches the encoder through its
// environment only, and is never printed.
std::string makeToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string token;
  for (int i = 0; i < 32; ++i) token += kAlphabet[pick(random)];
  return token;
}

// The next line of the encoder's events, without its line feed; false at
// the end of its output.
bool readLine(int fd, std::string& line) {
  line.clear();
  char c = 0;
  while (client::readFully(fd, &c, 1)) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

// The port of a "ready" line, such as {"port":40123,"type":"ready"}; 0 for
// any other line. A real parent would use its JSON library.
int readyPort(const std::string& line) {
  if (line.find("\"type\":\"ready\"") == std::string::npos) return 0;
  const auto key = line.find("\"port\":");
  return key == std::string::npos ? 0 : std::atoi(line.c_str() + key + 7);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string encoderPath = argc > 1 ? argv[1] : "zorvane-encoder";
  const std::string token = makeToken();

  // The frames go through a shared frame pool the encoder maps: one copy of
  // each, into a slot. Where none can be made, spawnEncoder says so on
  // standard error and the frames go through the pipe.
  client::EncoderSpawnRequest request;
  request.process.path = encoderPath;
  request.process.environment.emplace();
  for (char** entry = environ; *entry; ++entry) {
    if (std::string(*entry).rfind("ZORV_", 0) != 0) request.process.environment->emplace_back(*entry);
  }
  request.process.environment->push_back("ZORV_VIDEO_TOKEN=" + token);
  std::string error;
  auto spawned = client::spawnEncoder(request, error);
  if (!spawned) {
    std::fprintf(stderr, "example-parent: cannot start %s: %s\n", encoderPath.c_str(), error.c_str());
    return 1;
  }
  const client::SpawnedChild* encoder = &spawned->child;
  client::FramePool* pool = spawned->pool.get();  // null: the pipe

  std::string line;
  int port = 0;
  while (port == 0 && readLine(encoder->output, line)) port = readyPort(line);
  if (port == 0) {
    std::fprintf(stderr, "example-parent: the encoder ended before it was ready\n");
    return 1;
  }
  // The events keep coming (stats, about once a second): read them all, or
  // the encoder would block once its output pipe is full.
  std::atomic<int> eventLines{0};
  std::thread events([&] {
    std::string event;
    while (readLine(encoder->output, event)) ++eventLines;
  });

  client::StreamClient stream;
  if (!stream.connect("127.0.0.1", static_cast<std::uint16_t>(port)) || !stream.hello(token)) {
    std::fprintf(stderr, "example-parent: cannot watch the stream: %s\n", stream.error().c_str());
    ::close(encoder->input);
    events.join();
    ::waitpid(encoder->pid, nullptr, 0);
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

  // Frames in real time, the pixels bottom row first: each copied into a
  // free slot and announced, or written as a record into the pipe.
  client::TestPattern pattern(kWidth, kHeight);
  std::vector<std::uint8_t> pixels(pattern.frameBytes());
  client::FrameWriter writer(encoder->input);
  auto next = std::chrono::steady_clock::now();
  int written = 0;
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    pattern.render(id, pixels);
    if (!writer.writeFrame(pool, kWidth, kHeight, id, pixels)) break;
    ++written;
    next += kFrameInterval;
    std::this_thread::sleep_until(next);
  }

  // The end of the input ends the encoder; its exit closes the stream.
  ::close(encoder->input);
  int status = 0;
  ::waitpid(encoder->pid, &status, 0);
  watcher.join();
  events.join();
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("frames written %d through %s, frames received %d, event lines %d, encoder exit status %d\n",
              written, pool ? "shared memory" : "the pipe", framesBack.load(), eventLines.load() + 1, exitStatus);
  return exitStatus == 0 && framesBack > 0 ? 0 : 1;
}
