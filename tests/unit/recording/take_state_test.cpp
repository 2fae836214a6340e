/*
 * Checks the two pure decisions behind a recording take: which state follows an event, and whether
 * a status text may still be passed on. The first table drives nextTakeState around the cycle
 * idle, recording, stopping, finishing and back to idle, with the events that must be refused
 * along the way. The second drives passesStatusGate with the current state, the status stored so
 * far and the incoming one. Neither test keeps state between rows, so a row can be added or moved
 * freely.
 */
#include "recording/take_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane {
namespace {

struct TransitionCase {
  const char* name;
  TakeState from;
  TakeEvent event;
  // nullopt means the event has no place in that state, which differs from a move that stays put:
  // a stop while stopping returns kStopping, not nullopt.
  std::optional<TakeState> to;
};

// A failure returns to idle from recording and from stopping, but is refused while finishing,
// where kFinished is the event that leads back to idle.
const TransitionCase kTransitions[] = {
    {"StartFromIdle", TakeState::kIdle, TakeEvent::kStart, TakeState::kRecording},
    {"NoSecondStartWhileRecording", TakeState::kRecording, TakeEvent::kStart, std::nullopt},
    {"NoStartWhileFinishing", TakeState::kFinishing, TakeEvent::kStart, std::nullopt},
    {"StopWhileRecording", TakeState::kRecording, TakeEvent::kStop, TakeState::kStopping},
    {"RepeatedStopMovesTheEnd", TakeState::kStopping, TakeEvent::kStop, TakeState::kStopping},
    {"NoStopWithoutATake", TakeState::kIdle, TakeEvent::kStop, std::nullopt},
    {"NoStopOnceFinishing", TakeState::kFinishing, TakeEvent::kStop, std::nullopt},
    {"FramesDoneStartsTheFinish", TakeState::kStopping, TakeEvent::kFramesDone, TakeState::kFinishing},
    {"FramesDoneWhileRecordingIsNoFinish", TakeState::kRecording, TakeEvent::kFramesDone, std::nullopt},
    {"FinishedEndsTheTake", TakeState::kFinishing, TakeEvent::kFinished, TakeState::kIdle},
    {"FinishedOnlyAfterFinishing", TakeState::kStopping, TakeEvent::kFinished, std::nullopt},
    {"FailedWhileRecording", TakeState::kRecording, TakeEvent::kFailed, TakeState::kIdle},
    {"FailedWhileStopping", TakeState::kStopping, TakeEvent::kFailed, TakeState::kIdle},
    {"FailedDuringTheFinishIsTheFinishsOwn", TakeState::kFinishing, TakeEvent::kFailed, std::nullopt},
};

class TakeTransitionTest : public testing::TestWithParam<TransitionCase> {};

TEST_P(TakeTransitionTest, MovesOnlyWhereTheEventCanHappen) {
  EXPECT_EQ(nextTakeState(GetParam().from, GetParam().event), GetParam().to);
}

INSTANTIATE_TEST_SUITE_P(All, TakeTransitionTest, testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

struct GateCase {
  const char* name;
  TakeState state;
  // nullopt stands for a status that carries no state text.
  std::optional<std::string> stored;
  std::optional<std::string> incoming;
  bool passes;
};

// State and stored text both count. "recording" passes while recording after "starting", but not
// once "finishing" is stored, even if the state is still kRecording. A stored "saved" or "failed"
// is final, so "failed" cannot replace "saved" nor the other way round.
const GateCase kGateCases[] = {
    {"ProgressWhileRecording", TakeState::kRecording, "starting", "recording", true},
    {"FailureWhileRecording", TakeState::kRecording, "recording", "failed", true},
    {"ProgressAfterAStopIsStale", TakeState::kStopping, "recording", "recording", false},
    {"ProgressWhileFinishingIsStale", TakeState::kFinishing, "recording", "recording", false},
    {"ProgressAfterFinishingWasSaidIsStale", TakeState::kRecording, "finishing", "recording", false},
    {"FinishingWhileFinishing", TakeState::kFinishing, "recording", "finishing", true},
    {"SavedAfterFinishing", TakeState::kFinishing, "finishing", "saved", true},
    {"NothingReplacesSaved", TakeState::kFinishing, "saved", "failed", false},
    {"NothingReplacesFailed", TakeState::kStopping, "failed", "saved", false},
    {"NoTakeNoStatus", TakeState::kIdle, "starting", "recording", false},
    {"AStatusWithoutAStateStillPasses", TakeState::kRecording, "recording", std::nullopt, true},
};

class StatusGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(StatusGateTest, LetsThroughOnlyWhatIsStillTrue) {
  const GateCase& c = GetParam();
  // The text is taken by reference because the returned view points into it. The strings belong to
  // the test parameter and outlive the call; a copy made for the lambda would be gone before the
  // gate read the view.
  const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  EXPECT_EQ(passesStatusGate(c.state, view(c.stored), view(c.incoming)), c.passes);
}

INSTANTIATE_TEST_SUITE_P(All, StatusGateTest, testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
