#!/usr/bin/env python3
"""What scripts/demo's summary says of the frames the stream did not show:
what the encoder's counts say, and nothing they do not.

The wording is judged on a table of counts; the summary itself is run on a
demo output directory made here, as the demo leaves it.
"""

import json
import os
import runpy
import subprocess
import sys
import tempfile
import types
import unittest

SUMMARY = os.environ["ZORVANE_DEMO_SUMMARY"]
demo_summary = types.SimpleNamespace(**runpy.run_path(SUMMARY))

BUSY = "replaced by a newer one while the stream's encoder was busy"
NOBODY = "nobody needed them then (no viewer connected and no take running, as before the viewer connected)"


class NotShown(unittest.TestCase):
    # dropped_raw, preview_replaced, what must be said, what must not
    CASES = [
        (0, 0, ["no input frame was dropped"], ["not shown", "newer"]),
        # The run in which the old wording said "most because a newer one
        # took their place": the frames came before the viewer connected.
        (4, 0, ["4 input frames were not shown, none " + BUSY + ": " + NOBODY], ["most", "all replaced", "keeps only"]),
        (1, 0, ["1 input frame was not shown, not " + BUSY + ": nobody needed it then"], ["them"]),
        (10, 10, ["10 input frames were not shown, all " + BUSY + " (each encoder keeps only the newest"],
         ["nobody", "most"]),
        (1, 1, ["1 input frame was not shown, " + BUSY], ["all replaced", "nobody"]),
        (10, 3, ["10 input frames were not shown: 3 " + BUSY, "and 7 because " + NOBODY], ["most"]),
        (10, 9, ["and 1 because nobody needed it then"], ["most"]),
        # A line without the diagnostic keys cannot tell.
        (4, None, ["4 input frames were not shown (that stats line does not say why)"], ["newer", "nobody"]),
    ]

    def test_the_counts_decide_what_is_said(self):
        for dropped, replaced, said, unsaid in self.CASES:
            with self.subTest(dropped=dropped, replaced=replaced):
                text = demo_summary.not_shown(dropped, replaced)
                for part in said:
                    self.assertIn(part, text)
                for part in unsaid:
                    self.assertNotIn(part, text)


class Road(unittest.TestCase):
    READY = "zorvane-feed: encoder 41 ready on port 4242, frames through "
    # the feeder's standard error, what the line must say (None: no line)
    CASES = [
        (READY + "the shared frame pool\n", "  frames: through the shared frame pool, each drawn into a slot"),
        (READY + "the pipe\n", "  frames: through the pipe (as asked)"),
        ("zorvane-feed: no shared frame pool (memfd_create: Function not implemented): the frames go through the "
         "pipe\n" + READY + "the pipe\n", "  frames: through the pipe (memfd_create: Function not implemented)"),
        ("zorvane-feed: the encoder did not become ready\n", None),
    ]

    def test_the_feeder_s_words_decide_the_line(self):
        for log, said in self.CASES:
            with self.subTest(log=log):
                line = demo_summary.road(log)
                if said is None:
                    self.assertIsNone(line)
                else:
                    self.assertTrue(line.startswith(said), line)


class TheSummary(unittest.TestCase):
    def test_the_encoder_line_comes_from_the_last_line_that_says_why(self):
        with tempfile.TemporaryDirectory(prefix="demo-summary-test-") as out:
            full = {"type": "stats", "clients": 1, "encoded_frames": 176, "dropped_raw": 4,
                    "preview_replaced": 0, "ack_rtt_ms": 1.5}
            # An immediate line after a client change has the base keys only.
            base = {"type": "stats", "clients": 0, "encoded_frames": 180, "dropped_raw": 4}
            with open(os.path.join(out, "events.jsonl"), "w", encoding="utf-8") as events:
                for event in ({"type": "ready", "port": 4242}, full, base):
                    events.write(json.dumps(event, separators=(",", ":"), sort_keys=True) + "\n")
            with open(os.path.join(out, "feed.log"), "w", encoding="ascii") as log:
                log.write("zorvane-feed: encoder 41 ready on port 4242, frames through the shared frame pool\n")
            with open(os.path.join(out, "write.log"), "w", encoding="ascii") as log:
                for frame in range(1, 181):
                    log.write(f"{frame} {frame / 30:.6f} {frame / 30 + 0.001:.6f}\n")
            result = subprocess.run([sys.executable, SUMMARY, out, os.path.join(out, "take.mp4"),
                                     os.path.join(out, "stream.mkv"), "0", "0"],
                                    capture_output=True, text=True, timeout=60)
        # No take and no stream were written: something essential failed.
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = [line for line in result.stdout.splitlines() if line.startswith("  encoder: ")]
        self.assertEqual(lines, ["  encoder: 180 frames fed, 176 stream frames encoded by the last full stats line; "
                                 + demo_summary.not_shown(4, 0)])
        self.assertIn("  take:   no MP4 was written", result.stdout)
        self.assertIn("  frames: through the shared frame pool", result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
