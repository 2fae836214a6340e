/*
 * Settles two decisions about a take by table: which state an event leads to, and whether a status
 * may still replace the one before it. A row holds the inputs of one call and its expected answer,
 * and runs as a test of its own, so a new rule needs just a new row. The tests share no state and
 * need no order.
 */
#include "recording/take_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane {
namespace {

// An empty `to` means the event is refused in that state. That is not the same as staying put: a
// repeated stop is accepted and leads from kStopping to kStopping, while a stop in kFinishing
// gives nothing.
struct TransitionCase {
  const char* name;
  TakeState from;
  TakeEvent event;
  std::optional<TakeState> to;
};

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

// Optionals are compared, so a refusal matches only an empty `to` and is never mistaken for a move
// to kIdle.
TEST_P(TakeTransitionTest, MovesOnlyWhereTheEventCanHappen) {
  EXPECT_EQ(nextTakeState(GetParam().from, GetParam().event), GetParam().to);
}

INSTANTIATE_TEST_SUITE_P(All, TakeTransitionTest, testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

struct GateCase {
  const char* name;
  TakeState state;
  TakeStatusKind stored;
  TakeStatusKind incoming;
  bool passes;
};

// kProgress names TakeStatusKind::kRecording, which keeps it apart from TakeState::kRecording in
// the rows below.
constexpr auto kStarting = TakeStatusKind::kStarting;
constexpr auto kProgress = TakeStatusKind::kRecording;
constexpr auto kFinishing = TakeStatusKind::kFinishing;
constexpr auto kSaved = TakeStatusKind::kSaved;
constexpr auto kFailed = TakeStatusKind::kFailed;

// Both the state and the stored status can stop a line. While recording, progress passes over a
// stored kStarting but not over a stored kFinishing; in kStopping it is refused although the
// stored status is still progress.
const GateCase kGateCases[] = {
    {"ProgressWhileRecording", TakeState::kRecording, kStarting, kProgress, true},
    {"FailureWhileRecording", TakeState::kRecording, kProgress, kFailed, true},
    {"ProgressAfterAStopIsStale", TakeState::kStopping, kProgress, kProgress, false},
    {"ProgressWhileFinishingIsStale", TakeState::kFinishing, kProgress, kProgress, false},
    {"ProgressAfterFinishingWasSaidIsStale", TakeState::kRecording, kFinishing, kProgress, false},
    {"FinishingWhileFinishing", TakeState::kFinishing, kProgress, kFinishing, true},
    {"SavedAfterFinishing", TakeState::kFinishing, kFinishing, kSaved, true},
    {"NothingReplacesSaved", TakeState::kFinishing, kSaved, kFailed, false},
    {"NothingReplacesFailed", TakeState::kStopping, kFailed, kSaved, false},
    {"NoTakeNoStatus", TakeState::kIdle, kStarting, kProgress, false},
    {"AStatusWithoutAStateStillPasses", TakeState::kRecording, kProgress, TakeStatusKind::kOther, true},
};

class StatusGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(StatusGateTest, LetsThroughOnlyWhatIsStillTrue) {
  const GateCase& c = GetParam();
  EXPECT_EQ(passesStatusGate(c.state, c.stored, c.incoming), c.passes);
}

// The row's name ends the test's name, so it has to be unique within the table.
INSTANTIATE_TEST_SUITE_P(All, StatusGateTest, testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
