#include "zorvane-view/preview_http.h"

#include <string>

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

TEST(PreviewOrigin, RefusesOtherSchemesAndNoOrigin) {
  EXPECT_FALSE(isOwnOrigin("https://127.0.0.1:8680", 8680));
  EXPECT_FALSE(isOwnOrigin("null", 8680));
  EXPECT_FALSE(isOwnOrigin("", 8680));
}

TEST(PreviewResponse, ServesThePageItsScriptAndTheSessionCount) {
  auto page = previewResponse("GET", "/", 0);
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("preview.js"), std::string::npos);
  auto script = previewResponse("GET", "/preview.js?v=1", 0);
  EXPECT_EQ(script.status, 200u);
  EXPECT_NE(script.body.find("VideoDecoder"), std::string::npos);
  EXPECT_EQ(previewResponse("GET", "/status", 2).body, "{\"sessions\":2}\n");
  EXPECT_EQ(previewResponse("GET", "/../etc/passwd", 0).status, 404u);
  EXPECT_EQ(previewResponse("POST", "/", 0).status, 405u);
}

}  // namespace
}  // namespace zorvane::client
