#!/usr/bin/env python3
"""The bench's side-by-side figures of the pipe and the shared frame pool: ratios taken run by run, and a run
that failed reported as a problem rather than ending the report."""

import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import bench  # noqa: E402
import inputs  # noqa: E402


def run(fps, input_fps=None, **more):
    result = {"fps": fps, "input_fps": input_fps, "writer_cpu_per_frame_ms": 1.0, "reader_cpu_per_frame_ms": 0.1,
              "cpu_per_frame_ms": 5.0, "dropped_raw": 0}
    result.update(more)
    return result


class InputsLine(unittest.TestCase):
    def test_each_run_is_set_against_the_run_beside_it(self):
        # The second round met a machine twice as fast for everyone: per-run ratios stay put, where
        # medians taken apart would mix the rounds.
        runs = {"pipe": [run(50, 100), run(100, 200), run(60, 120)],
                "shared memory": [run(60, 300), run(120, 600), run(70, 330)],
                "ffmpeg": [run(30), run(60), run(35)]}
        line = inputs.inputs_line("2 pinned CPUs", runs)
        self.assertTrue(line.startswith("shared memory: stream alone 2.00x ffmpeg, input 3.00x the pipe "
                                        "(2 pinned CPUs;"), line)
        self.assertIn("stream/ffmpeg per run 2.00 2.00 2.00", line)
        self.assertIn("input/pipe per run 3.00 3.00 2.75", line)

    def test_a_failed_run_drops_out_of_its_pair(self):
        cases = [
            ("the pool's run failed", {"pipe": [run(50, 100)], "shared memory": [{"error": "no ready"}],
                                       "ffmpeg": [run(30)]}, "stream alone - ffmpeg, input - the pipe"),
            ("ffmpeg failed", {"pipe": [run(50, 100)], "shared memory": [run(60, 300)],
                               "ffmpeg": [{"error": "status 1"}]}, "stream alone - ffmpeg, input 3.00x the pipe"),
            ("no runs", {"pipe": [], "shared memory": [], "ffmpeg": []}, "stream alone - ffmpeg, input - the pipe"),
        ]
        for name, runs, start in cases:
            with self.subTest(name):
                self.assertTrue(inputs.inputs_line("all 2 CPUs", runs).startswith("shared memory: " + start))


class Report(unittest.TestCase):
    def report(self, runs):
        settings = [("all 2 CPUs", {0, 1})]
        copies = {"all 2 CPUs": [{"copy_cpu_ms": 1.5, "copy_wall_ms": 1.6}]}
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            problems, lines = inputs.print_inputs(bench, settings, 90, 1, (1.0, 1.0, 1.0), 0.0, 10.0,
                                                  {"all 2 CPUs": runs}, copies)
        return problems, lines, out.getvalue()

    def test_a_failed_run_is_a_problem_and_its_row_says_why(self):
        problems, lines, text = self.report({"pipe": [run(50, 100)],
                                             "shared memory": [{"error": "the encoder did not become ready"}],
                                             "ffmpeg": [run(30)]})
        self.assertEqual(problems, ["all 2 CPUs shared memory: the encoder did not become ready"])
        self.assertIn("problem: all 2 CPUs shared memory: the encoder did not become ready", text)
        row = [line for line in text.splitlines() if "shared memory  " in line and "error:" in line]
        self.assertEqual(len(row), 1, text)
        self.assertIn("goals, all 2 CPUs: encoder reader - ms/frame", lines[1])

    def test_goals_are_judged_on_the_pool_runs(self):
        problems, lines, _ = self.report({"pipe": [run(50, 100, reader_cpu_per_frame_ms=3.0)],
                                          "shared memory": [run(70, 300, reader_cpu_per_frame_ms=0.05,
                                                                writer_cpu_per_frame_ms=1.8)],
                                          "ffmpeg": [run(30)]})
        self.assertEqual(problems, [])
        self.assertEqual(lines[1], "goals, all 2 CPUs: encoder reader 0.05 ms/frame (goal <= 0.3: met); writer "
                                   "1.80 ms/frame against one copy 1.50 ms (missed); stream alone 2.33x ffmpeg "
                                   "(goal >= 2x: met)")


if __name__ == "__main__":
    unittest.main()
