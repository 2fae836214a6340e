/*
 * Pins down the rules the preview's HTTP side applies before it answers: which Host and Origin
 * values name this server, how many Host lines a request may have, and which targets carry the
 * key. The tables run one check per row, and the plain tests cover the responses and the making of
 * the key. The checks are separate functions, so previewResponse answers here without judging a
 * key itself.
 */
#include "zorvane-view/preview_http.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zorvane::client {
namespace {

struct HostCase {
  const char* name;
  const char* host;
  bool own;
};

// The page is served for port 8680.
const HostCase kHostCases[] = {
    {"numeric", "127.0.0.1:8680", true},
    {"localhost", "localhost:8680", true},
    {"other_port", "127.0.0.1:8681", false},
    {"no_port", "127.0.0.1", false},
    {"rebound_name", "attacker.example:8680", false},
    {"name_ending_like_ours", "evil127.0.0.1:8680", false},
    {"empty", "", false},
};

class OwnHost : public testing::TestWithParam<HostCase> {};

TEST_P(OwnHost, AcceptsOnlyOurLoopbackNames) {
  EXPECT_EQ(isOwnHost(GetParam().host, 8680), GetParam().own);
  EXPECT_EQ(isOwnOrigin(std::string("http://") + GetParam().host, 8680), GetParam().own);
}

INSTANTIATE_TEST_SUITE_P(All, OwnHost, testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostLinesCase {
  const char* name;
  std::vector<std::string_view> hosts;
  // The HTTP status to refuse with, or 0 when the request may go on.
  unsigned refusal;
};

const HostLinesCase kHostLinesCases[] = {
    {"ours", {"127.0.0.1:8680"}, 0},
    {"another", {"attacker.example:8680"}, 403},
    {"none", {}, 403},
    {"ours_then_another", {"127.0.0.1:8680", "attacker.example:8680"}, 400},
    {"another_then_ours", {"attacker.example:8680", "localhost:8680"}, 400},
    {"ours_twice", {"127.0.0.1:8680", "127.0.0.1:8680"}, 400},
};

class HostLines : public testing::TestWithParam<HostLinesCase> {};

// Two lines give 400 in either order, even when both are ours, so the count is judged before the
// names. No line, or a single foreign one, gives 403.
TEST_P(HostLines, OneThatNamesUsPassesAndTwoAreMalformed) {
  EXPECT_EQ(hostRefusal(GetParam().hosts, 8680), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(All, HostLines, testing::ValuesIn(kHostLinesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PreviewOrigin, RefusesOtherSchemesAndNoOrigin) {
  EXPECT_FALSE(isOwnOrigin("https://127.0.0.1:8680", 8680));
  // Browsers send the literal text "null" for an origin they will not name.
  EXPECT_FALSE(isOwnOrigin("null", 8680));
  EXPECT_FALSE(isOwnOrigin("", 8680));
}

TEST(PreviewResponse, ServesThePageItsScriptAndTheSessionCount) {
  auto page = previewResponse("GET", "/?key=k3y", 0, "k3y");
  EXPECT_EQ(page.status, 200u);
  // The page's script is a request of its own: it carries the key.
  EXPECT_NE(page.body.find("preview.js?key=k3y\""), std::string::npos);
  EXPECT_EQ(page.body.find("{{key}}"), std::string::npos);
  // The query is not part of the match: "?v=1" still finds the script.
  auto script = previewResponse("GET", "/preview.js?v=1", 0, "k3y");
  EXPECT_EQ(script.status, 200u);
  EXPECT_NE(script.body.find("VideoDecoder"), std::string::npos);
  EXPECT_EQ(previewResponse("GET", "/status", 2, "k3y").body, "{\"sessions\":2}\n");
  EXPECT_EQ(previewResponse("GET", "/../etc/passwd", 0, "k3y").status, 404u);
  EXPECT_EQ(previewResponse("POST", "/", 0, "k3y").status, 405u);
}

TEST(PreviewKey, IsFreshRandomHexEachRun) {
  // 64 hex digits hold 32 bytes, or 256 bits.
  std::string first = makePreviewKey();
  std::string second = makePreviewKey();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);
}

struct KeyCase {
  const char* name;
  const char* target;
  bool carries;
};

// The expected key is 0123abcd. A match on any "key" parameter is enough, so a wrong one before it
// does no harm, but the value must be equal over its whole length.
const KeyCase kKeyCases[] = {
    {"alone", "/?key=0123abcd", true},
    {"among_others", "/stream?a=1&key=0123abcd&b=2", true},
    {"last_of_several", "/?key=bad&key=0123abcd", true},
    {"none", "/", false},
    {"empty_query", "/?", false},
    {"empty_key", "/?key=", false},
    {"one_byte_wrong", "/?key=0123abce", false},
    {"prefix_of_it", "/?key=0123abc", false},
    {"longer", "/?key=0123abcd0", false},
    {"other_name", "/?token=0123abcd", false},
    {"name_ending_like_it", "/?mykey=0123abcd", false},
    {"in_the_path", "/key=0123abcd", false},
};

class CarriesKey : public testing::TestWithParam<KeyCase> {};

TEST_P(CarriesKey, OnlyTheWholeKeyInTheQuery) {
  EXPECT_EQ(carriesKey(GetParam().target, "0123abcd"), GetParam().carries);
}

INSTANTIATE_TEST_SUITE_P(All, CarriesKey, testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain equality would accept this, as both sides are empty; an unset key must not open the page.
TEST(PreviewKey, NoKeyMatchesNothing) { EXPECT_FALSE(carriesKey("/?key=", "")); }

}  // namespace
}  // namespace zorvane::client
