/*
 * Checks how PreviewFigures merges the encoder's event lines into one JSON snapshot. Each test
 * feeds events through take(), whose result says whether the event was used, then reads the merged
 * state back with snapshot(), which adds the bridge figures its caller hands in.
 */
#include "zorvane-view/preview_figures.h"

#include <gtest/gtest.h>

namespace zorvane::client {
namespace {

using nlohmann::json;

TEST(PreviewFigures, KeepsTheLatestOfEachStatsFigureAcrossShortLines) {
  PreviewFigures figures;
  EXPECT_TRUE(figures.take({{"type", "stats"}, {"clients", 1}, {"encode_ms", 3.5}, {"ack_rtt_ms", 9.25}}));
  // A forced report without the diagnostic keys leaves the last round trip.
  EXPECT_TRUE(figures.take({{"type", "stats"}, {"clients", 2}, {"encode_ms", 4.0}}));
  // The second value comes back as "resyncs" and the third as "sessions", so their order matters.
  json shown = figures.snapshot({10, 1, 3, true});
  EXPECT_EQ(shown["stats"]["clients"], 2);
  EXPECT_EQ(shown["stats"]["encode_ms"], 4.0);
  EXPECT_EQ(shown["stats"]["ack_rtt_ms"], 9.25);
  EXPECT_EQ(shown["bridge"]["sessions"], 3);
  EXPECT_EQ(shown["bridge"]["resyncs"], 1);
  // With no recording event taken yet, "take" is null rather than an empty object.
  EXPECT_TRUE(shown["take"].is_null());
}

TEST(PreviewFigures, ShowsATakeWithItsIdAndFilesAndIgnoresItsRepeats) {
  PreviewFigures figures;
  json saved = {{"type", "recording"}, {"state", "saved"},  {"id", "t"},          {"frames", 90},
                {"duration", 3.0},     {"path", "%2Ftmp/caf%E9/take.mp4"}, {"replaced", 2}};
  EXPECT_TRUE(figures.take(saved));
  // Final statuses repeat with every stats line.
  EXPECT_FALSE(figures.take(saved));
  json shown = figures.snapshot({});
  EXPECT_EQ(shown["take"]["state"], "saved");
  EXPECT_EQ(shown["take"]["frames"], 90);
  EXPECT_EQ(shown["take"]["id"], "t");
  // As the encoder spelt it: the page decodes it.
  EXPECT_EQ(shown["take"]["path"], "%2Ftmp/caf%E9/take.mp4");
  EXPECT_FALSE(shown["take"].contains("replaced"));

  // A new state and id make this a fresh status, not a repeat.
  EXPECT_TRUE(figures.take({{"type", "recording"}, {"state", "failed"}, {"id", "u"}, {"path", "/a/b.mp4"},
                            {"preserved_path", "/a/b.mp4.u.partial"}}));
  EXPECT_EQ(figures.snapshot({})["take"]["preserved_path"], "/a/b.mp4.u.partial");
}

TEST(PreviewFigures, IgnoresOtherEventsAndWrongTypes) {
  PreviewFigures figures;
  EXPECT_FALSE(figures.take({{"type", "ready"}, {"port", 5}}));
  EXPECT_FALSE(figures.take(json::array()));
  // The event still counts as stats; just the field of the wrong type is left out.
  EXPECT_TRUE(figures.take({{"type", "stats"}, {"clients", "many"}}));
  EXPECT_FALSE(figures.snapshot({})["stats"].contains("clients"));
}

}  // namespace
}  // namespace zorvane::client
