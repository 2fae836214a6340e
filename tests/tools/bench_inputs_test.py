#!/usr/bin/env python3
"""The bench's side-by-side figures of the pipe and the shared frame pool: ratios taken run by run (the
stream's from the paced runs, the input's from those as fast as written), a run that failed reported as a
problem rather than ending the report, a run whose client got fewer frames than were written marked and
not counted as meeting the goal, each setting's goal, and dropped_raw from the stats line that has every
frame in it, through the real encoder and viewer too, where a paced run through the pool delivers every
frame; and the bench's encoder runs through either road with a take, through the real encoder and
viewer."""

import contextlib
import io
import os
import re
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import bench  # noqa: E402
import inputs  # noqa: E402


def run(fps, input_fps=None, **more):
    # A client that got every one of 300 frames.
    result = {"fps": fps, "input_fps": input_fps, "writer_cpu_per_frame_ms": 1.0, "reader_cpu_per_frame_ms": 0.1,
              "cpu_per_frame_ms": 5.0, "dropped_raw": 0, "written": 300, "frames_out": 300, "skipped": 0}
    result.update(more)
    return result


def short(fps, input_fps, got, **more):
    """A run whose client got `got` of the 300 frames written."""
    return run(fps, input_fps, frames_out=got, skipped=300 - got, dropped_raw=300 - got, **more)


def stats(encoded, dropped, inflight=0):
    return {"type": "stats", "clients": 1, "encoded_frames": encoded, "dropped_raw": dropped,
            "encode_inflight": inflight}


def runs_of(pipe, pool, ffmpeg, paced_pool=None, paced_pipe=None):
    """Every kind of run of one setting; the paced ones as the as-fast ones unless given."""
    return {"pipe": pipe, "shared memory": pool, "pipe, paced": pipe if paced_pipe is None else paced_pipe,
            "shared memory, paced": pool if paced_pool is None else paced_pool, "ffmpeg": ffmpeg}


class InputsLine(unittest.TestCase):
    def test_each_run_is_set_against_the_run_beside_it(self):
        # The second round met a machine twice as fast for everyone: per-run ratios stay put, where
        # medians taken apart would mix the rounds. The stream is the paced runs', the input the as-fast
        # runs', whose stream skipped frames.
        runs = runs_of([run(50, 100), run(100, 200), run(60, 120)],
                       [short(90, 300, 100), short(180, 600, 100), short(100, 330, 100)],
                       [run(30), run(60), run(35)],
                       paced_pool=[run(60, 61), run(120, 122), run(70, 71)])
        line = inputs.inputs_line("2 pinned CPUs", runs)
        self.assertTrue(line.startswith("shared memory: stream alone 2.00x ffmpeg, 900 of 900 frames received, "
                                        "input 3.00x the pipe (2 pinned CPUs;"), line)
        self.assertIn("stream/ffmpeg per run 2.00 2.00 2.00,", line)
        self.assertIn("received per run 300 300 300 of 300,", line)
        self.assertIn("input/pipe per run 3.00 3.00 2.75", line)
        self.assertNotIn("*", line)

    def test_a_failed_run_drops_out_of_its_pair(self):
        cases = [
            ("the pool's paced run failed", runs_of([run(50, 100)], [run(60, 300)], [run(30)],
                                                    paced_pool=[{"error": "no ready"}]),
             "stream alone - ffmpeg, - frames received, input 3.00x the pipe"),
            ("the pool's run as fast as written failed", runs_of([run(50, 100)], [{"error": "no ready"}],
                                                                  [run(30)], paced_pool=[run(60)]),
             "stream alone 2.00x ffmpeg, 300 of 300 frames received, input - the pipe"),
            ("ffmpeg failed", runs_of([run(50, 100)], [run(60, 300)], [{"error": "status 1"}]),
             "stream alone - ffmpeg, 300 of 300 frames received, input 3.00x the pipe"),
            ("no runs", runs_of([], [], []), "stream alone - ffmpeg, - frames received, input - the pipe"),
        ]
        for name, runs, start in cases:
            with self.subTest(name):
                self.assertTrue(inputs.inputs_line("all 2 CPUs", runs).startswith("shared memory: " + start))


class Goals(unittest.TestCase):
    def test_the_stream_goal_of_each_setting(self):
        # (CPUs, whether they are all the bench may use, goal)
        cases = [(2, False, 3.0), (2, True, 3.0), (4, False, None), (15, True, 2.0)]
        for cpus, all_cpus, goal in cases:
            with self.subTest(cpus=cpus, all_cpus=all_cpus):
                self.assertEqual(inputs.stream_goal_for(cpus, all_cpus), goal)


class FinalStats(unittest.TestCase):
    def test_the_final_line_is_the_first_with_every_frame_written_in_it(self):
        # 300 frames written through the pool: the line from when the client got in, one from the middle of
        # the run, one with the last frame still in the stream's encoder, then the final ones.
        joined = stats(0, 0)
        middle = stats(90, 60, inflight=1)
        in_encoder = stats(150, 149, inflight=1)
        final = stats(151, 149)
        later = stats(151, 149)
        cases = [
            ("only the line from when the client got in", [joined], None),
            ("lines older than the run's end", [joined, middle, in_encoder], None),
            ("the final line after older ones", [joined, middle, final], final),
            ("the first of two final lines", [joined, final, later], final),
            ("other events between", [joined, {"type": "recording", "state": "saved"}, {"type": "unparsed"},
                                      final], final),
            ("a line without the counters", [{"type": "stats", "clients": 1}, final], final),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                self.assertIs(inputs.final_stats(events, 300), expected)

    def test_the_run_reports_what_the_client_got_and_the_final_counts(self):
        # Every other frame got, the last at 10.75; the input held open until 11.6 for the final line; the
        # encoder's exit at 11.65.
        received = {frame_id: 10.0 + frame_id / 400 for frame_id in range(2, 301, 2)}
        figures = inputs.stream_figures(300, received, 10.0, 11.6, 11.65, stats(151, 149))
        self.assertEqual((figures["frames_out"], figures["skipped"], figures["dropped_raw"],
                          figures["encoded_frames"]), (150, 150, 149, 151))
        self.assertAlmostEqual(figures["wall"], 0.8)  # to the exit, less the wait after the last frame
        self.assertAlmostEqual(figures["fps"], 150 / 0.8)
        nothing = inputs.stream_figures(300, {}, 10.0, 11.6, 11.65, None)
        self.assertEqual((nothing["frames_out"], nothing["skipped"], nothing["fps"], nothing["dropped_raw"]),
                         (0, 300, 0.0, None))
        self.assertAlmostEqual(nothing["wall"], 1.65)


class SkippedFrames(unittest.TestCase):
    def test_a_run_that_skipped_frames_is_marked_and_counts_as_a_miss(self):
        # (case, paced pool runs, ffmpeg runs, goal, start of the stream's goal, its stream/ffmpeg per run)
        cases = [
            ("every frame got", [run(100, 100)], [run(30)], 3.0,
             "stream alone 3.33x ffmpeg, 300 of 300 frames received (goal >= 3x, every frame: met)", "3.33"),
            ("every frame got, too slow", [run(70, 70)], [run(30)], 3.0,
             "stream alone 2.33x ffmpeg, 300 of 300 frames received (goal >= 3x, every frame: missed)", "2.33"),
            ("every frame got, the goal on all CPUs", [run(70, 70)], [run(30)], 2.0,
             "stream alone 2.33x ffmpeg, 300 of 300 frames received (goal >= 2x, every frame: met)", "2.33"),
            ("the client got 127 of 300", [short(100, 100, 127)], [run(30)], 3.0,
             "stream alone 3.33x* ffmpeg, 127 of 300 frames received (goal >= 3x, every frame: missed; 1 of 1 "
             "runs skipped frames and count as misses)", "3.33*"),
            ("one of three short, the others meet the goal", [run(100, 100), short(120, 300, 299), run(95, 95)],
             [run(30)] * 3, 3.0,
             "stream alone 3.33x* ffmpeg, 899 of 900 frames received (goal >= 3x, every frame: met; 1 of 3 runs "
             "skipped frames", "3.33 4.00* 3.17"),
            ("two of three short", [short(100, 100, 127), short(120, 300, 140), run(95, 95)], [run(30)] * 3, 3.0,
             "stream alone 3.33x* ffmpeg, 567 of 900 frames received (goal >= 3x, every frame: missed; 2 of 3 "
             "runs skipped frames", "3.33* 4.00* 3.17"),
        ]
        for name, pool, ffmpeg, goal, expected, per_run in cases:
            with self.subTest(name):
                # The as-fast pool runs skipped frames, as they do: only the paced ones count.
                runs = runs_of([run(50, 100)] * len(pool), [short(120, 300, 100)] * len(pool), ffmpeg,
                               paced_pool=pool)
                goals = inputs.goals_line("2 pinned CPUs", runs, [{"copy_cpu_ms": 1.5}], bench, goal)
                self.assertIn("; " + expected, goals)
                line = inputs.inputs_line("2 pinned CPUs", runs)
                self.assertIn(f"stream/ffmpeg per run {per_run},", line)
                if "*" in per_run:
                    got = " ".join(str(r["frames_out"]) for r in pool)
                    self.assertIn(f"the client got fewer frames than were written ({got} of 300)", line)
                else:
                    self.assertNotIn("*", line)

    def test_the_writer_is_judged_against_one_copy_times_the_goal(self):
        for writer, copy, expected in [(1.80, 1.50, "writer: 1.20x one copy (1.80 against 1.50 ms/frame; goal <= 1.2x: met)"),
                                       (1.90, 1.50, "writer: 1.27x one copy (1.90 against 1.50 ms/frame; goal <= 1.2x: "
                                                    "missed)"),
                                       (None, 1.50, "writer: - one copy")]:
            with self.subTest(writer=writer):
                self.assertEqual(inputs.writer_part(writer, copy), expected)

    def test_a_setting_without_a_goal_says_nothing_of_the_stream(self):
        runs = runs_of([run(50, 100)], [run(60, 300)], [run(30)])
        goals = inputs.goals_line("4 pinned CPUs", runs, [{"copy_cpu_ms": 1.5}], bench, None)
        self.assertNotIn("stream alone", goals)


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
        problems, lines, text = self.report(runs_of([run(50, 100)], [{"error": "the encoder did not become ready"}],
                                                    [run(30)], paced_pool=[run(100, 100)]))
        self.assertEqual(problems, ["all 2 CPUs shared memory: the encoder did not become ready"])
        self.assertIn("problem: all 2 CPUs shared memory: the encoder did not become ready", text)
        row = [line for line in text.splitlines() if "shared memory  " in line and "error:" in line]
        self.assertEqual(len(row), 1, text)
        self.assertIn("goals, all 2 CPUs: encoder reader - ms/frame", lines[1])

    def test_goals_are_judged_on_the_pool_runs(self):
        problems, lines, _ = self.report(runs_of([run(50, 100, reader_cpu_per_frame_ms=3.0)],
                                                 [short(120, 300, 100, reader_cpu_per_frame_ms=0.05,
                                                        writer_cpu_per_frame_ms=1.8)],
                                                 [run(30)], paced_pool=[run(100, 100, writer_cpu_per_frame_ms=0.9)]))
        self.assertEqual(problems, [])
        self.assertEqual(lines[1], "goals, all 2 CPUs: encoder reader 0.05 ms/frame (goal <= 0.3: met); writer"
                                   ": 1.20x one copy (1.80 against 1.50 ms/frame; goal <= 1.2x: met); stream alone 3.33x ffmpeg, "
                                   "300 of 300 frames received (goal >= 3x, every frame: met)")

    def test_each_row_says_what_its_client_got(self):
        _, _, text = self.report(runs_of([run(50, 100), run(52, 104)], [short(70, 300, 127), run(66, 300)],
                                         [run(30), run(31)], paced_pool=[run(90, 91), run(94, 95)],
                                         paced_pipe=[run(48, 49), short(50, 51, 299)]))
        # The cells of each row: CPUs, input, input ceiling, stream fps, received, ...
        rows = {cells[1]: cells for cells in (re.split(r" {2,}", line) for line in text.splitlines())
                if cells[0] == "all 2 CPUs"}
        self.assertEqual(rows["shared memory"][2:5], ["300.0 (300.0 300.0)", "68.0* (70.0* 66.0)", "127 300 of 300"])
        self.assertEqual(rows["pipe"][2:5], ["102.0 (100.0 104.0)", "51.0 (50.0 52.0)", "300 300 of 300"])
        # A paced run's rate of input is no ceiling: the stream set it.
        self.assertEqual(rows["shared memory, paced"][2:4], ["92.0 (90.0 94.0)", "300 300 of 300"])
        self.assertEqual(rows["pipe, paced"][2:4], ["49.0* (48.0 50.0*)", "300 299 of 300"])
        self.assertEqual(rows["ffmpeg"][2:4], ["30.5 (30.0 31.0)", "300 300 of 300"])
        self.assertIn("*: the run's client got fewer frames than were written", text)


class RealRun(unittest.TestCase):
    """measure_input with the real encoder and viewer: the counts it reports are the encoder's final ones,
    whatever this machine's speed let the stream encode."""

    FRAMES = 30

    def setUp(self):
        if not os.environ.get("ZORVANE_ENCODER") or not os.environ.get("ZORVANE_VIEW"):
            self.skipTest("ZORVANE_ENCODER and ZORVANE_VIEW name the built programs")
        # A stats line is due about once a second; under the sanitizers on a loaded machine it may come late.
        saved = inputs.FINAL_STATS_SECONDS
        self.addCleanup(setattr, inputs, "FINAL_STATS_SECONDS", saved)
        inputs.FINAL_STATS_SECONDS = 30

    def test_the_counts_are_the_final_ones(self):
        tools = types.SimpleNamespace(encoder=os.environ["ZORVANE_ENCODER"], view=os.environ["ZORVANE_VIEW"])
        frame = memoryview(bytes(range(256)) * (bench.FRAME_BYTES // 256))
        clip = types.SimpleNamespace(frame=lambda index: frame)
        for shared_memory in (False, True):
            for paced in (False, True):
                with self.subTest(shared_memory=shared_memory, paced=paced), \
                        tempfile.TemporaryDirectory() as workdir:
                    result = inputs.measure_input(bench, tools, clip, self.FRAMES, shared_memory, workdir, paced)
                    self.assertEqual(result["status"], 0, result.get("error"))
                    self.assertEqual(result["written"], self.FRAMES)
                    # Every frame written was encoded for the stream or dropped, by the encoder's own count.
                    self.assertEqual((result.get("encoded_frames") or 0) + (result.get("dropped_raw") or 0),
                                     self.FRAMES, result)
                    self.assertLessEqual(result["frames_out"], result["encoded_frames"], result)
                    self.assertEqual(result["frames_out"] + result["skipped"], self.FRAMES, result)

    def test_paced_through_the_pool_every_frame_reaches_the_viewer(self):
        # Written as fast as it goes, the pool outruns the stream's encoder and the newest frame wins; paced,
        # a frame is announced only once the encoder has let go of every one before it, so none is replaced,
        # however slow this machine.
        tools = types.SimpleNamespace(encoder=os.environ["ZORVANE_ENCODER"], view=os.environ["ZORVANE_VIEW"])
        frames = [memoryview(bytes([value]) * bench.FRAME_BYTES) for value in (40, 200)]
        clip = types.SimpleNamespace(frame=lambda index: frames[index % 2])
        with tempfile.TemporaryDirectory() as workdir:
            result = inputs.measure_input(bench, tools, clip, self.FRAMES, True, workdir, paced=True)
        self.assertEqual(result["status"], 0, result.get("error"))
        self.assertEqual((result["frames_out"], result["skipped"], result["dropped_raw"], result["receipt_stalls"]),
                         (self.FRAMES, 0, 0, 0), result)


class BothRoads(unittest.TestCase):
    """measure_encoder through each road with the real encoder and viewer, a take beside the stream at the
    source's rate: the take accounts for every frame written during it and its movie holds what it says
    (an announcement the encoder had no pool for would end it with status 1)."""

    FRAMES = 30

    def setUp(self):
        if not os.environ.get("ZORVANE_ENCODER") or not os.environ.get("ZORVANE_VIEW"):
            self.skipTest("ZORVANE_ENCODER and ZORVANE_VIEW name the built programs")

    def test_each_road_carries_the_take_and_the_stream(self):
        tools = types.SimpleNamespace(encoder=os.environ["ZORVANE_ENCODER"], view=os.environ["ZORVANE_VIEW"])
        frame = memoryview(bytes(range(256)) * (bench.FRAME_BYTES // 256))
        clip = types.SimpleNamespace(frame=lambda index: frame)
        job = bench.Job("take720", "stream + 1080x720 take", ("1080x720", 1080, 720))
        for road in bench.ROADS:
            with self.subTest(road=road), tempfile.TemporaryDirectory() as workdir:
                result = bench.measure_encoder(job, tools, clip, self.FRAMES, bench.REAL_TIME_FPS, workdir,
                                               road=road)
                self.assertEqual((result["road"], result["status"], result["take_state"], result["written"]),
                                 (road, 0, "saved", self.FRAMES), result.get("take_error"))
                # Every frame that reached the take is in its counts; one a newer
                # frame replaced before the encoder's loop got to it (a loaded
                # machine, a sanitizer build) reached neither encoder and is
                # only in the stream's dropped_raw, which the slots tests judge.
                taken = (result["take_frames"] + result["take_throttled"] + result["take_replaced"]
                         + result["take_dropped"])
                self.assertLessEqual(taken, self.FRAMES, result)
                self.assertGreater(result["take_frames"], 0, result)
                self.assertEqual((result["probe"] or {}).get("frames"), result["take_frames"], result["probe"])
                self.assertEqual((result["probe"] or {}).get("size"), "1080x720")
                self.assertLessEqual(result["frames_out"], self.FRAMES)


if __name__ == "__main__":
    unittest.main()
