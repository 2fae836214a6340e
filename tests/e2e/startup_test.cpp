// Start-up of the real binary: which command lines and environments it
// accepts, what it prints when it refuses one, and that the accepted values
// take effect.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/encoder_process.h"
#include "zorvane-client/packet.h"
#include "zorvane-client/records.h"
#include "zorvane-client/stream_client.h"
#include "zorvane-client/test_pattern.h"

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Compared byte for byte, newline included. The key order is fixed with "type" first, unlike the
// listener's error further down, whose keys come sorted.
const std::string kConfigurationError = "{\"type\":\"error\",\"message\":\"invalid helper configuration\"}\n";

// kRefused and kListenerFailed both end with status 1, so the test has to look at the output to
// tell them apart.
enum class Outcome {
  kRefused,         // the fixed configuration error line, status 1
  kReady,           // "ready", and a clean exit at the end of the input
  kListenerFailed,  // accepted, but nothing can listen there: status 1, not the configuration line
};

// The name becomes part of the test's own name, so it must be unique and hold letters, digits and
// underscores, which is what gtest accepts there.
struct StartupCase {
  std::string name;
  std::vector<std::string> arguments;
  Environment environment;
  Outcome outcome;
};

// An environment holding just the token. Passing a value replaces the default, which is how the
// cases try tokens of other lengths and characters.
Environment token(std::string value = kTestToken) { return {{"ZORV_VIDEO_TOKEN", std::move(value)}}; }

// The valid token goes in front of the extra variables, so a refusal in such a case comes from the
// extras and not from a missing token.
Environment withToken(Environment extra) {
  Environment environment = token();
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::vector<StartupCase> startupCases() {
  // 249 letters plus the 4 bytes of ".abc" make 253, which is accepted as a configuration although
  // nothing can listen there; one letter more makes 254 and is refused.
  std::string host253 = std::string(249, 'a') + ".abc";
  std::string host254 = std::string(250, 'a') + ".abc";
  // Many cases sit in pairs on both sides of a limit: a token of 120 + 8 = 128 characters passes
  // and 129 is refused, a width of 640 passes and 641 is refused. Refused tokens with a bad
  // character are at least 16 bytes long, so length cannot be the cause. A repeated option counts
  // by its last value, so 641 followed by 640 is fine. Options also hide a bad width in the
  // environment, but not a height there that lacks its width.
  return {
      // Accepted.
      {"no_arguments", {}, token(), Outcome::kReady},
      {"token_of_128_characters", {}, token(std::string(120, 'x') + "Az09_-Az"), Outcome::kReady},
      {"token_with_underscore_and_dash", {}, token("ABC_def-0123-456789"), Outcome::kReady},
      {"only_preview_width_640", {"--preview-width", "640"}, token(), Outcome::kReady},
      {"preview_2x2", {"--preview-width", "2", "--preview-height", "2"}, token(), Outcome::kReady},
      {"later_preview_width_replaces_earlier", {"--preview-width", "641", "--preview-width", "640"}, token(),
       Outcome::kReady},
      {"port_minus_zero", {"--port", "-0"}, token(), Outcome::kReady},
      {"port_plus_zero", {"--port", "+0"}, token(), Outcome::kReady},
      {"second_host_is_used", {"--host", "256.0.0.1", "--host", "127.0.0.1"}, token(), Outcome::kReady},
      {"preview_pair_from_environment",
       {},
       withToken({{"ZORV_PREVIEW_WIDTH", "320"}, {"ZORV_PREVIEW_HEIGHT", "180"}}),
       Outcome::kReady},
      {"options_override_environment_preview",
       {"--preview-width", "320", "--preview-height", "180"},
       withToken({{"ZORV_PREVIEW_WIDTH", "641"}, {"ZORV_PREVIEW_HEIGHT", "180"}}),
       Outcome::kReady},
      {"host_of_253_bytes", {"--host", host253}, token(), Outcome::kListenerFailed},
      {"first_host_is_replaced", {"--host", "127.0.0.1", "--host", "256.0.0.1"}, token(), Outcome::kListenerFailed},

      // Refused: the command line.
      {"host_without_value", {"--host"}, token(), Outcome::kRefused},
      {"value_missing_after_pairs", {"--port", "0", "--host"}, token(), Outcome::kRefused},
      {"unknown_option", {"--token", kTestToken}, token(), Outcome::kRefused},
      {"empty_port", {"--port", ""}, token(), Outcome::kRefused},
      {"port_65536", {"--port", "65536"}, token(), Outcome::kRefused},
      {"port_minus_one", {"--port", "-1"}, token(), Outcome::kRefused},
      {"port_with_space", {"--port", " 80"}, token(), Outcome::kRefused},
      {"port_in_hex", {"--port", "0x50"}, token(), Outcome::kRefused},
      {"empty_preview_width", {"--preview-width", ""}, token(), Outcome::kRefused},
      {"empty_preview_height", {"--preview-height", ""}, token(), Outcome::kRefused},
      {"empty_host", {"--host", ""}, token(), Outcome::kRefused},
      {"host_of_254_bytes", {"--host", host254}, token(), Outcome::kRefused},
      {"preview_width_641", {"--preview-width", "641"}, token(), Outcome::kRefused},
      {"preview_width_1", {"--preview-width", "1"}, token(), Outcome::kRefused},
      {"preview_width_odd", {"--preview-width", "639"}, token(), Outcome::kRefused},
      {"preview_height_362", {"--preview-height", "362"}, token(), Outcome::kRefused},
      {"preview_height_0", {"--preview-height", "0"}, token(), Outcome::kRefused},
      {"preview_width_not_a_number", {"--preview-width", "64O"}, token(), Outcome::kRefused},

      // Refused: the environment.
      {"no_token", {}, {}, Outcome::kRefused},
      {"token_of_15_characters", {}, token("0123456789abcde"), Outcome::kRefused},
      {"token_of_129_characters", {}, token(std::string(129, 'x')), Outcome::kRefused},
      {"token_with_dot", {}, token("0123456789abcde."), Outcome::kRefused},
      {"token_with_space", {}, token("0123456789 abcdef"), Outcome::kRefused},
      {"token_with_non_ascii_letter", {}, token("0123456789abcd\xC3\xA9"), Outcome::kRefused},
      {"only_preview_height_in_environment",
       {"--preview-width", "320", "--preview-height", "180"},
       withToken({{"ZORV_PREVIEW_HEIGHT", "180"}}),
       Outcome::kRefused},
      {"only_preview_width_in_environment", {}, withToken({{"ZORV_PREVIEW_WIDTH", "320"}}), Outcome::kRefused},
      {"environment_preview_not_a_number",
       {},
       withToken({{"ZORV_PREVIEW_WIDTH", "320px"}, {"ZORV_PREVIEW_HEIGHT", "180"}}),
       Outcome::kRefused},
      {"environment_preview_out_of_range",
       {},
       withToken({{"ZORV_PREVIEW_WIDTH", "642"}, {"ZORV_PREVIEW_HEIGHT", "180"}}),
       Outcome::kRefused},
  };
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const StartupCase& startupCase, std::ostream* out) { *out << startupCase.name; }

class StartupTest : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupTest, AcceptsOrRefusesTheConfiguration) {
  // Filled from the case alone, not from EncoderProcess::withToken(), because some cases need the
  // token to be absent or malformed.
  EncoderOptions options;
  options.arguments = GetParam().arguments;
  options.environment = GetParam().environment;
  EncoderProcess encoder(options);
  ASSERT_TRUE(encoder.started());

  switch (GetParam().outcome) {
    case Outcome::kRefused:
      // Standard input stays open: the refusal must not wait for it.
      EXPECT_EQ(encoder.waitExit(), 1);
      // The whole output is compared, so a line before or after the error fails the case too.
      EXPECT_EQ(encoder.rawOutput(), kConfigurationError);
      // Guards the constant itself: 57 characters of JSON and the newline.
      EXPECT_EQ(kConfigurationError.size(), 58u);
      break;
    case Outcome::kReady: {
      auto ready = encoder.waitForEvent("ready", 10s);
      ASSERT_TRUE(ready) << encoder.rawOutput();
      // The port cases that get here ask for zero, written "-0" or "+0", which lets the kernel
      // choose; the event must name the port it chose. A missing field reads as 0 and fails as
      // well.
      EXPECT_GT(ready->json.value("port", 0), 0);
      // The end of its input is what tells the encoder to finish, so this has to come before the
      // wait for its exit.
      encoder.closeInput();
      EXPECT_EQ(encoder.waitExit(), 0);
      break;
    }
    case Outcome::kListenerFailed:
      // Neither host can name a machine: 256 is too large for a part of an IPv4 address, and 249
      // letters exceed the 63 that DNS allows in a label. The failure therefore comes after the
      // configuration was accepted, and gets a longer wait.
      EXPECT_EQ(encoder.waitExit(30s), 1);
      EXPECT_EQ(encoder.rawOutput().find("invalid helper configuration"), std::string::npos) << encoder.rawOutput();
      EXPECT_EQ(encoder.rawOutput().find("\"ready\""), std::string::npos) << encoder.rawOutput();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(All, StartupTest, testing::ValuesIn(startupCases()),
                         [](const auto& test) { return test.param.name; });

// A port that was free a moment ago; the kernel does not hand it out again
// at once, so the race with other programs is small.
std::uint16_t freeLoopbackPort() {
  // If this fails, fd is -1, bind fails on it in turn, and the function returns 0 as for the other
  // failures.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still zero here, so bind lets the kernel pick a free port, and getsockname then
  // writes that choice back into address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    // Zero is never a port that was really bound, so callers can test for it as the failure value.
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A port other than zero is needed here: with "+0" a sign that spoiled the number could not be
// told from a port chosen by the kernel. The connection then shows that the reported port is
// really open.
TEST(Startup, PortWithPlusSignIsTheBoundPort) {
  std::uint16_t port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  EncoderProcess encoder(EncoderProcess::withToken({"--port", "+" + std::to_string(port)}));
  EXPECT_EQ(encoder.readyPort(), port);
  client::StreamClient client;
  EXPECT_TRUE(client.connect("127.0.0.1", port)) << client.error();
}

// A listener that cannot bind is not a start-up failure of the process: the
// line is the ordinary sorted error, before any "ready", and the status 1.
TEST(Startup, ListenerThatCannotBindSaysSoAndExitsWithOne) {
  // SOCK_CLOEXEC keeps the encoder, started while this socket is open, from inheriting it. The
  // socket must stay open until the encoder has exited, or the port would be free to bind.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Kept in a variable instead of asserted at once, because a failed ASSERT returns from the test
  // and would skip the close below.
  const bool listening = ::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(taken, 1) == 0 &&
                         ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (listening) {
    EncoderProcess encoder(EncoderProcess::withToken({"--port", std::to_string(ntohs(address.sin_port))}));
    EXPECT_EQ(encoder.waitExit(), 1);
    // The process may be gone while its last bytes are still in the pipe, so the output is
    // compared after its end has been reached.
    EXPECT_TRUE(encoder.waitOutputEnd());
    EXPECT_EQ(encoder.rawOutput(), "{\"message\":\"video listener failed\",\"type\":\"error\"}\n");
  }
  ::close(taken);
  ASSERT_TRUE(listening) << "no port to take";
}

// Without a token the configuration is refused, but the pipe for the error line is full and nobody
// reads it. A write that waited for room would hang the process, so the exit status is the whole
// check.
TEST(Startup, RefusalStillExitsWhenStandardOutputIsFull) {
  EncoderOptions options;
  options.environment = {};
  options.readOutput = false;
  options.fillOutputPipe = true;
  EncoderProcess encoder(options);
  EXPECT_EQ(encoder.waitExit(), 1);
}

// The error line has nowhere to go here, and the failed write must not change the exit status of
// the refusal.
TEST(Startup, RefusalStillExitsWhenStandardOutputIsClosed) {
  EncoderOptions options;
  options.environment = {};
  options.closeOutput = true;
  EncoderProcess encoder(options);
  EXPECT_EQ(encoder.waitExit(), 1);
}

// The stream size the encoder picks for frames of a given size shows whether
// the preview bound and its "given explicitly" flag came through.
struct PreviewCase {
  const char* name;
  std::vector<std::string> arguments;
  Environment environment;
  int frameWidth;
  int frameHeight;
  int streamWidth;
  int streamHeight;
};

// 1278x720 is slightly narrower than 16:9, which makes the flag visible. Halved to fit 640x360 it
// is 639x360, and the default bound gives the even width 638. The same bound given explicitly is
// close enough to be taken exactly, as 640. A 1280x720 frame would give 640x360 both ways, so it
// serves in the cases that test which bound applies.
const PreviewCase kPreviewCases[] = {
    {"default_bound_scales_down_evenly", {}, token(), 1278, 720, 638, 360},
    {"explicit_width_snaps_to_the_bound", {"--preview-width", "640"}, token(), 1278, 720, 640, 360},
    {"environment_pair_snaps_to_the_bound",
     {},
     withToken({{"ZORV_PREVIEW_WIDTH", "640"}, {"ZORV_PREVIEW_HEIGHT", "360"}}),
     1278,
     720,
     640,
     360},
    {"options_set_a_smaller_bound", {"--preview-width", "320", "--preview-height", "180"}, token(), 1280, 720, 320,
     180},
    {"options_override_environment",
     {"--preview-width", "160", "--preview-height", "90"},
     withToken({{"ZORV_PREVIEW_WIDTH", "320"}, {"ZORV_PREVIEW_HEIGHT", "180"}}),
     1280,
     720,
     160,
     90},
};

void PrintTo(const PreviewCase& previewCase, std::ostream* out) { *out << previewCase.name; }

class PreviewTest : public testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewTest, StreamSizeFollowsTheConfiguredBound) {
  EncoderOptions options;
  options.arguments = GetParam().arguments;
  // Each case already carries kTestToken in its environment, and the hello below depends on that
  // same token.
  options.environment = GetParam().environment;
  EncoderProcess encoder(options);
  std::uint16_t port = encoder.readyPort();
  ASSERT_NE(port, 0);
  client::StreamClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port)) << client.error();
  ASSERT_TRUE(client.hello(kTestToken)) << client.error();

  // Frames sent before the hello is handled reach nobody, so keep sending
  // until the first packet comes.
  auto rgba = client::solidFrame(GetParam().frameWidth, GetParam().frameHeight, {90, 120, 200});
  std::optional<client::Packet> packet;
  // With up to 30 ms of waiting per frame, the loop gives up after about 9 seconds. The ids keep
  // growing from one attempt to the next.
  for (std::uint64_t id = 1; id <= 300 && !packet; ++id) {
    ASSERT_TRUE(encoder.writeAll(client::frameRecord(static_cast<std::uint16_t>(GetParam().frameWidth),
                                                     static_cast<std::uint16_t>(GetParam().frameHeight), id, rgba)))
        << encoder.error();
    // The timeout also paces the frames, so they do not pile up in front of the encoder while the
    // hello is being handled.
    packet = client.readPacket(30ms);
    // A closed connection brings no packet either; checking for it here fails at once instead of
    // after the remaining frames.
    ASSERT_FALSE(client.closedByPeer());
  }
  ASSERT_TRUE(packet) << "no packet after 300 frames";
  // The configuration precedes the first picture and carries the stream size, so no picture has to
  // be decoded.
  ASSERT_EQ(packet->type, client::kConfigurationPacket);
  auto configuration = client::parseConfiguration(packet->payload);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->width, GetParam().streamWidth);
  EXPECT_EQ(configuration->height, GetParam().streamHeight);
  // The client is still connected at this point, and the encoder must exit cleanly all the same.
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, PreviewTest, testing::ValuesIn(kPreviewCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane::test
