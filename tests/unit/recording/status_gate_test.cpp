#include "recording/status_gate.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

using nlohmann::json;

json status(const char* state, int frames = 0) { return {{"type", "recording"}, {"state", state}, {"frames", frames}}; }

// What the gate keeps: the last status that passed, for its take alone; it
// is written again after a report unless it is progress.
TEST(StatusGate, KeepsTheLastStatusOfItsOwnTake) {
  StatusGate gate;
  EXPECT_EQ(gate.repeat(), nullptr);
  gate.start(7, status("starting"));
  ASSERT_NE(gate.repeat(), nullptr);
  EXPECT_EQ(*gate.repeat(), status("starting"));

  // An earlier take's line never passes, even with the take's state right.
  EXPECT_FALSE(gate.admit(6, TakeState::kRecording, status("recording", 1)));
  EXPECT_EQ(gate.lastOf(6), nullptr);

  // Progress passes but is not repeated: the next report brings it fresh.
  EXPECT_EQ(gate.admit(7, TakeState::kRecording, status("recording", 30)), TakeStatusKind::kRecording);
  EXPECT_EQ(gate.repeat(), nullptr);
  ASSERT_NE(gate.lastOf(7), nullptr);
  EXPECT_EQ(*gate.lastOf(7), status("recording", 30));

  EXPECT_EQ(gate.admit(7, TakeState::kFinishing, status("finishing", 60)), TakeStatusKind::kFinishing);
  EXPECT_FALSE(gate.admit(7, TakeState::kFinishing, status("recording", 61))) << "progress after finishing";
  EXPECT_EQ(gate.admit(7, TakeState::kFinishing, status("saved", 60)), TakeStatusKind::kSaved);
  // Once final, the take's status stands: repeated, and never replaced.
  EXPECT_FALSE(gate.admit(7, TakeState::kFinishing, status("failed")));
  ASSERT_NE(gate.repeat(), nullptr);
  EXPECT_EQ(*gate.repeat(), status("saved", 60));

  // The next take replaces it with its own first line.
  gate.start(8, status("starting"));
  EXPECT_EQ(gate.lastOf(7), nullptr);
  EXPECT_FALSE(gate.admit(7, TakeState::kRecording, status("failed")));
}

}  // namespace
}  // namespace zorvane
