/*
 * Checks that the callback runs exactly once, when every token taken and the step itself, which is
 * reported as 0, have been completed, in either order. Each case builds a Counting, takes its
 * tokens first and then completes them one at a time, reading the run count in between.
 */
#include "intake/raw_encoding_completion.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

struct Counting {
  int runs = 0;
  // The callback adds to runs through this, so a Counting has to stay where it was built.
  RawEncodingCompletion completion{[this] { ++runs; }};
};

TEST(RawEncodingCompletion, RunsOnceAfterTheStepAndEverySubmission) {
  Counting stream;
  const int token = stream.completion.takeToken();
  EXPECT_EQ(token, 1);
  EXPECT_EQ(stream.completion.remainingForTesting(), 2);
  stream.completion.complete(token);
  EXPECT_EQ(stream.runs, 0);
  stream.completion.complete(0);
  EXPECT_EQ(stream.runs, 1);

  // The stream result may come after the end of the step.
  Counting late;
  const int lateToken = late.completion.takeToken();
  late.completion.complete(0);
  EXPECT_EQ(late.runs, 0);
  late.completion.complete(lateToken);
  EXPECT_EQ(late.runs, 1);
}

TEST(RawEncodingCompletion, RecordingAndStreamTokensBothCount) {
  Counting both;
  const int recording = both.completion.takeToken();
  const int stream = both.completion.takeToken();
  EXPECT_EQ(recording, 1);
  EXPECT_EQ(stream, 2);
  both.completion.complete(stream);
  both.completion.complete(0);
  EXPECT_EQ(both.runs, 0);
  both.completion.complete(recording);
  EXPECT_EQ(both.runs, 1);
}

TEST(RawEncodingCompletion, ATokenCountsOnce) {
  Counting repeated;
  const int token = repeated.completion.takeToken();
  repeated.completion.complete(token);
  repeated.completion.complete(token);
  // Two were open after takeToken; had the repeat counted too, none would remain and the callback
  // would have run before the step ended.
  EXPECT_EQ(repeated.completion.remainingForTesting(), 1);
  EXPECT_EQ(repeated.runs, 0);
  repeated.completion.complete(0);
  EXPECT_EQ(repeated.runs, 1);
}

}  // namespace
}  // namespace zorvane
