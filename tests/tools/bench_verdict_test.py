#!/usr/bin/env python3
"""The bench's verdicts that the goals are read from: whether a keep-up run kept up, and the stream alone
against the input ceiling measured in the same run and against ffmpeg; and the comparison's report and CPU
picture, which set the peers' figures side by side per frame each kept and name each count by what it
counts."""

import contextlib
import io
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import bench  # noqa: E402
import plots  # noqa: E402  (matplotlib only to draw, which these tests do not)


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



def measured(job, cpu, written=90, received=None, take_frames=None, **more):
    """One run as measure_encoder and measure_ffmpeg report it."""
    frames_out = written if received is None else len(received)
    result = {"written": written, "frames_out": frames_out, "cpu": cpu, "status": 0, "wall": 1.0,
              "fps": frames_out, "cpu_per_frame_ms": cpu / max(1, frames_out) * 1000}
    if received is not None:
        result.update(bench.not_received(written, received))
    if job.take:
        result.update(take_frames=take_frames, take_fps=take_frames, take_state="saved", take_dropped=0,
                      take_throttled=written - take_frames)
    result.update(more)
    bench.add_kept(result, job.take)
    return result


def quick_results():
    """A --quick comparison: as fast as possible the encoder's take kept 17 of 90 frames where ffmpeg's kept
    all 90; at 60 fps the client never got the frame still in the encoder when the input ended."""
    stream, take1080, take720 = bench.JOBS
    every = set(range(1, 91))
    return {
        ("stream", "encoder", "max"): [measured(stream, 0.42, received=every - {89, 90})],
        ("stream", "encoder", "rt"): [measured(stream, 0.40, received=every - {90})],
        ("stream", "ffmpeg", "max"): [measured(stream, 1.2)],
        ("stream", "ffmpeg", "rt"): [measured(stream, 1.2)],
        ("take1080", "encoder", "max"): [measured(take1080, 0.612, received=every - {3, 90}, take_frames=17)],
        ("take1080", "encoder", "rt"): [measured(take1080, 1.2, received=every - {40}, take_frames=80)],
        ("take1080", "ffmpeg", "max"): [measured(take1080, 2.808, take_frames=90)],
        ("take1080", "ffmpeg", "rt"): [measured(take1080, 2.9, take_frames=90)],
        ("take720", "encoder", "max"): [measured(take720, 0.56, received=every, take_frames=19)],
        ("take720", "encoder", "rt"): [measured(take720, 1.1, received=every, take_frames=89)],
        ("take720", "ffmpeg", "max"): [measured(take720, 2.45, take_frames=90)],
        ("take720", "ffmpeg", "rt"): [measured(take720, 2.4, take_frames=90)],
    }


class NotReceived(unittest.TestCase):
    def test_the_frames_the_client_never_got(self):
        # (case, frames written, ids the client got, not received, of them after the last one it got)
        cases = [
            ("all there", 90, set(range(1, 91)), 0, 0),
            ("the last one, still in the encoder when the input ended", 90, set(range(1, 90)), 1, 1),
            ("one in the middle and the last", 90, set(range(1, 90)) - {40}, 2, 1),
            ("none", 90, set(), 90, 90),
        ]
        for name, written, received, missing, at_end in cases:
            with self.subTest(name):
                self.assertEqual(bench.not_received(written, received),
                                 {"not_received": missing, "not_received_at_end": at_end})


class Report(unittest.TestCase):
    def setUp(self):
        saved = dict(bench.THREADS)
        self.addCleanup(lambda: (bench.THREADS.clear(), bench.THREADS.update(saved)))
        bench.THREADS.update({"640x360": [1], "1080x720": [1], "1920x1080": [1]})

    def report(self, results):
        kind = {"preset": "ultrafast", "profile": "high", "bitrate": 4000000, "cabac": True, "transform8x8": False,
                "deblock": True}
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            bench.print_report(None, 1, {"stream": kind, "take": kind}, 90, 1, (1.0, 1.0, 1.0), 0.0, 10.0, results)
        lines = out.getvalue().splitlines()
        rule = next(index for index, line in enumerate(lines) if line.startswith("---"))
        columns = [(found.start(), found.end()) for found in re.finditer(r"-+", lines[rule])]

        def cells(line):
            return [line[start:end].strip() for start, end in columns]
        header = cells(lines[rule - 1])
        rows, job = {}, None
        for line in lines[rule + 1:]:
            if not line.strip():
                break
            row = dict(zip(header, cells(line)))
            job = row["job"] or job  # the second row of a job leaves it out
            rows[(job, row["peer"])] = row
        return "\n".join(lines[:rule - 1]), rows, lines[-1]

    def test_cpu_is_per_frame_kept_beside_the_frames_kept(self):
        _, rows, ratios = self.report(quick_results())
        cases = [
            # (job, peer, kept max, CPU per kept frame max, kept rt, CPU per kept frame rt)
            ("stream 640x360", "encoder", "88/90", "4.8", "89/90", "4.5"),
            ("stream 640x360", "ffmpeg", "90/90", "13.3", "90/90", "13.3"),
            ("stream + 1920x1080 take", "encoder", "17/90", "36.0", "80/90", "15.0"),
            ("stream + 1920x1080 take", "ffmpeg", "90/90", "31.2", "90/90", "32.2"),
        ]
        for job, peer, kept_max, cpu_max, kept_rt, cpu_rt in cases:
            with self.subTest(job=job, peer=peer):
                row = rows[(job, peer)]
                self.assertEqual((row["kept max"], row["CPU ms/kept fr max"], row["kept rt"],
                                  row["CPU ms/kept fr rt"]), (kept_max, cpu_max, kept_rt, cpu_rt))
        self.assertIn("stream + 1920x1080 take: fps 0.98x, CPU/kept fr 1.15x, CPU/kept fr rt 0.47x", ratios)

    def test_what_the_client_did_not_get_is_named_by_what_it_counts(self):
        legend, rows, _ = self.report(quick_results())
        # The stream never dropped a frame here: the one it did not get was still in the encoder at the end.
        self.assertNotIn("dropped_raw", legend)
        self.assertIn("not received: frames written that the client never got", legend)
        cell = "not received / late rt"
        self.assertEqual(rows[("stream 640x360", "encoder")][cell], "1 not received (1 at the end)")
        self.assertEqual(rows[("stream + 1920x1080 take", "encoder")][cell],
                         "1 not received, take 0 dropped 10 throttled")
        self.assertEqual(rows[("stream + 1080x720 take", "encoder")][cell],
                         "0 not received, take 0 dropped 1 throttled")


class CpuPicture(unittest.TestCase):
    def test_each_bar_is_per_frame_kept_and_says_how_many(self):
        data = {"runs": {"/".join(key): runs for key, runs in quick_results().items()}}
        jobs, bars = plots.cpu_bars(data)
        self.assertEqual(jobs, ["stream", "take1080", "take720"])
        found = {(bar["peer"], bar["mode"]): bar for bar in bars}
        self.assertEqual(list(found), [("encoder", "max"), ("encoder", "rt"), ("ffmpeg", "max"), ("ffmpeg", "rt")])
        self.assertEqual(found[("encoder", "max")]["kept"], ["88/90", "17/90", "19/90"])
        self.assertEqual(found[("ffmpeg", "max")]["kept"], ["90/90", "90/90", "90/90"])
        self.assertEqual([round(height, 1) for height in found[("encoder", "max")]["heights"]], [4.8, 36.0, 29.5])
        self.assertEqual([round(height, 1) for height in found[("ffmpeg", "max")]["heights"]], [13.3, 31.2, 27.2])

    def test_a_run_that_kept_nothing_has_no_bar(self):
        take = bench.JOBS[1]
        data = {"runs": {"take1080/encoder/max": [measured(take, 0.5, received=set(range(1, 91)), take_frames=0)],
                         "take1080/ffmpeg/max": [measured(take, 2.8, take_frames=90)]}}
        _, bars = plots.cpu_bars(data)
        self.assertEqual([(bar["peer"], bar["heights"]) for bar in bars], [("ffmpeg", [2.8 / 90 * 1000])])


if __name__ == "__main__":
    unittest.main()
