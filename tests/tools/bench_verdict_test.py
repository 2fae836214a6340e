#!/usr/bin/env python3
"""The bench's verdicts that the goals are read from: whether a keep-up run kept up, and the stream alone
against the input ceiling measured in the same run and against ffmpeg."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import bench  # noqa: E402


def keep_up_run(**changes):
    # A 30 fps take beside the 60 fps stream that did everything right.
    run = {"status": 0, "take_state": "saved", "take_dropped": 0, "take_frames": 300, "stream_missed": 0}
    run.update(changes)
    return run


class KeptUp(unittest.TestCase):
    def test_each_run_is_judged_on_its_own(self):
        allowed = (bench.KEEP_UP_FRAMES - bench.WARM_UP_FRAMES) // 100  # under 1% of the steady state
        expected = bench.KEEP_UP_FRAMES * 30 // bench.REAL_TIME_FPS
        cases = [
            ("all there", {}, True),
            ("missed as many stream frames as allowed", {"stream_missed": allowed}, True),
            ("missed one more", {"stream_missed": allowed + 1}, False),
            ("the take one frame short, within 1%", {"take_frames": expected - 1}, True),
            ("the take far short", {"take_frames": expected // 2}, False),
            ("the take dropped a frame", {"take_dropped": 1}, False),
            ("the take failed", {"take_state": "failed"}, False),
            ("the encoder exited badly", {"status": 1}, False),
            ("the run did not happen", {"error": "the encoder did not become ready"}, False),
        ]
        for name, changes, kept in cases:
            with self.subTest(name):
                self.assertEqual(bench.kept_up(keep_up_run(**changes), 30), kept)


class StreamAlone(unittest.TestCase):
    def test_the_ceiling_is_each_runs_own(self):
        # The second run's writer was twice as fast: each run is set against its own ceiling, not a median
        # that the slow run could pass.
        ours = [{"fps": 57.0, "input_fps": 60.0}, {"fps": 114.0, "input_fps": 120.0}, {"fps": 90.0, "input_fps": 100.0}]
        theirs = [{"fps": 30.0}, {"fps": 30.0}]
        line = bench.stream_alone_line("2 pinned CPUs", ours, theirs)
        self.assertTrue(line.startswith("stream alone: 0.95x of the input ceiling, 3.00x ffmpeg (2 pinned CPUs:"),
                        line)
        self.assertIn("per run 0.95 0.95 0.90", line)

    def test_missing_figures_give_dashes(self):
        line = bench.stream_alone_line("all 2 CPUs", [{"error": "no ready"}], [])
        self.assertTrue(line.startswith("stream alone: - of the input ceiling, - ffmpeg"), line)


if __name__ == "__main__":
    unittest.main()
