/*
 * Checks the choice made per client and frame: send it, or skip it for one of three reasons.
 * decideSend looks at the client's state, whether the frame is a keyframe, and the credit limit;
 * startsResync then tells which skips call for a new keyframe.
 */
#include "stream/credit.h"

#include <ostream>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

constexpr std::size_t kCredit = 3;

struct CreditCase {
  const char* name;
  CreditState peer;
  bool keyframe;
  SendDecision expected;
};

// The reasons have an order: no credit comes before a send still running, and both come before
// waiting for a keyframe. With a credit of 3, two frames in flight still allow a third.
const CreditCase kCreditCases[] = {
    {"FreshClientGetsAFrame", {0, false, false}, false, SendDecision::kSend},
    {"LastCreditStillSends", {kCredit - 1, false, false}, false, SendDecision::kSend},
    {"NoCreditSkipsEvenAKeyframe", {kCredit, false, false}, true, SendDecision::kNoCredit},
    {"NoCreditBeatsStillSending", {kCredit, true, true}, false, SendDecision::kNoCredit},
    {"BusySendSkipsEvenAKeyframe", {0, true, false}, true, SendDecision::kStillSending},
    {"WaitingClientSkipsADelta", {0, false, true}, false, SendDecision::kAwaitingIDR},
    {"WaitingClientResumesAtAKeyframe", {1, false, true}, true, SendDecision::kSend},
};

void PrintTo(const CreditCase& test, std::ostream* out) { *out << test.name; }

class CreditTest : public ::testing::TestWithParam<CreditCase> {};

TEST_P(CreditTest, DecidesFromThePeersStateAlone) {
  const CreditCase& test = GetParam();
  EXPECT_EQ(decideSend(test.peer, test.keyframe, kCredit), test.expected);
}

INSTANTIATE_TEST_SUITE_P(All, CreditTest, ::testing::ValuesIn(kCreditCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Credit, OnlyASkipThatLosesAFrameAsksForAKeyframe) {
  EXPECT_TRUE(startsResync(SendDecision::kNoCredit));
  EXPECT_TRUE(startsResync(SendDecision::kStillSending));
  // A client already waiting loses nothing new by skipping a delta frame, so it does not ask
  // again.
  EXPECT_FALSE(startsResync(SendDecision::kAwaitingIDR));
  EXPECT_FALSE(startsResync(SendDecision::kSend));
}

}  // namespace
}  // namespace zorvane
