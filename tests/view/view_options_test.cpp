/*
 * Pins down how the viewer's argument parser answers good and bad command lines. Each test hands
 * parseViewOptions a list of strings and looks at the result: either options are present, or they
 * are absent and exitStatus with out or err says why. Bad arguments are run from a table through
 * one parameterized test, while defaults, help and the two ways of giving a value have tests of
 * their own. No test shares state with another, so a new case can be added anywhere.
 */
#include "zorvane-view/view_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane::client {
namespace {

// One bad command line. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores and must be unique in the table.
struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* named;  // what the one message must mention
};

// Rows about other options also pass a valid --port, since its absence is an error of its own (see
// no_port_and_no_events) and would add a second message.
const RefusedCase kRefusedCases[] = {
    {"port_zero", {"--port", "0"}, "--port"},
    {"port_too_large", {"--port=70000"}, "--port"},
    {"port_not_a_number", {"--port", "12ab"}, "--port"},
    {"frames_zero", {"--port", "9", "--frames", "0"}, "--frames"},
    {"frames_fraction", {"--port", "9", "--frames=1.5"}, "--frames"},
    {"seconds_negative", {"--port", "9", "--seconds=-1"}, "--seconds"},
    {"seconds_text", {"--port", "9", "--seconds", "soon"}, "--seconds"},
    {"serve_not_a_port", {"--port", "9", "--serve=web"}, "--serve"},
    {"unknown_option", {"--port", "9", "--colour", "red"}, "--colour"},
    {"value_missing", {"--port"}, "--port"},
    {"no_port_and_no_events", {"--output", "x.mkv"}, "--port"},
    {"empty_output", {"--port", "9", "--output="}, "--output"},
    {"extra_argument", {"--port", "9", "stray"}, "stray"},
};

TEST(ViewOptions, WritesTheStreamToATerminalOnlyWhenToldTo) {
  struct Case {
    std::vector<std::string> arguments;
    bool terminal;
    const char* output;  // nullptr: refused
  };
  // The same arguments are refused or accepted depending on the terminal flag alone in the first
  // two rows; naming "-" outright is what permits a terminal.
  const Case cases[] = {
      {{"--port", "9"}, true, nullptr},
      {{"--port", "9"}, false, "-"},
      {{"--port", "9", "--output", "-"}, true, "-"},
      {{"--port", "9", "--output", "x.mkv"}, true, "x.mkv"},
      {{"--port", "9", "--serve"}, true, ""},  // the page only: nothing on standard output
  };
  for (const auto& c : cases) {
    auto parsed = parseViewOptions(c.arguments, c.terminal);
    if (!c.output) {
      EXPECT_FALSE(parsed.options);
      EXPECT_EQ(parsed.exitStatus, 2);
      // A result of 0 from rfind with start position 0 means the text begins with this prefix;
      // whatever follows it is left open.
      EXPECT_EQ(parsed.err.rfind("zorvane-view: --output: standard output is a terminal", 0), 0u) << parsed.err;
      continue;
    }
    ASSERT_TRUE(parsed.options) << parsed.err;
    EXPECT_EQ(parsed.options->output, c.output);
  }
}

class RefusedArguments : public testing::TestWithParam<RefusedCase> {};

// Expects status 2, nothing for standard output and exactly one complaint. For {"--port", "0"} the
// message has to begin with "zorvane-view: --port".
TEST_P(RefusedArguments, SayWhichArgumentIsWrongInOneMessage) {
  auto parsed = parseViewOptions(GetParam().arguments);
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exitStatus, 2);
  EXPECT_TRUE(parsed.out.empty());
  EXPECT_NE(parsed.err.find(GetParam().named), std::string::npos) << parsed.err;
  // One line that starts with what is wrong, not the whole usage text.
  EXPECT_EQ(parsed.err.rfind(std::string("zorvane-view: ") + GetParam().named, 0), 0u) << parsed.err;
  EXPECT_EQ(parsed.err.find("Options:"), std::string::npos) << parsed.err;
  // One line feed in all, and the next check puts it at the end, so the message is a single
  // finished line.
  EXPECT_EQ(std::count(parsed.err.begin(), parsed.err.end(), '\n'), 1) << parsed.err;
  EXPECT_EQ(parsed.err.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(All, RefusedArguments, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Options are absent here as they are after an error, so a caller has to go by exitStatus to tell
// the two apart.
TEST(ViewOptions, HelpAndVersionGoToStandardOutputAndSucceed) {
  auto help = parseViewOptions({"--help"});
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("--serve"), std::string::npos);
  EXPECT_NE(help.out.find("--output"), std::string::npos);
  auto version = parseViewOptions({"--version"});
  EXPECT_FALSE(version.options);
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out.rfind("zorvane-view ", 0), 0u) << version.out;
}

TEST(ViewOptions, TakesValuesAfterAnEqualsSignOrAsTheNextArgument) {
  // Both spellings are mixed in one command line, so an option with '=' must not swallow the
  // argument after it.
  auto parsed = parseViewOptions({"--port=4000", "--host", "::1", "--frames=12", "--seconds", "2.5",
                                  "--output=take.mkv", "--latency-log=l.txt"});
  ASSERT_TRUE(parsed.options) << parsed.err;
  EXPECT_EQ(parsed.options->port, 4000);
  EXPECT_EQ(parsed.options->host, "::1");
  EXPECT_EQ(parsed.options->frames, 12);
  EXPECT_EQ(parsed.options->seconds, 2.5);
  EXPECT_EQ(parsed.options->output, "take.mkv");
  EXPECT_EQ(parsed.options->latencyLog, "l.txt");
  EXPECT_FALSE(parsed.options->serve);
}

TEST(ViewOptions, ServeTakesAnOptionalPortAndSavesNothingUnlessAsked) {
  // Here --serve comes last with no value and falls back to the default port; below, "--serve 0"
  // must take the 0 as its value and not as a stray argument.
  auto bare = parseViewOptions({"--events", "-", "--serve"});
  ASSERT_TRUE(bare.options) << bare.err;
  EXPECT_EQ(bare.options->serve, kDefaultServePort);
  EXPECT_EQ(bare.options->port, 0);  // from the "ready" line
  EXPECT_EQ(bare.options->output, "");
  auto any = parseViewOptions({"--serve", "0", "--port", "9"});
  ASSERT_TRUE(any.options) << any.err;
  EXPECT_EQ(any.options->serve, 0);
  // Without --serve the stream goes to standard output, as it always did.
  auto plain = parseViewOptions({"--port", "9"});
  ASSERT_TRUE(plain.options) << plain.err;
  EXPECT_EQ(plain.options->output, "-");
}

}  // namespace
}  // namespace zorvane::client
