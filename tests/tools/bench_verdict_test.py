#!/usr/bin/env python3
"""The bench's verdicts that the goals are read from: whether a keep-up run kept up, through which road,
in what order the roads run, and the stream alone against the input ceiling measured in the same run and
against ffmpeg; the comparison's report and CPU picture, which set the peers' figures side by side per
frame each kept and name each count by what it counts; and --quality's line per case, its goal and the
stream's latency beside a take."""

import contextlib
import io
import os
import re
import statistics
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import bench  # noqa: E402
import plots  # noqa: E402  (matplotlib only to draw, which these tests do not)
import quality  # noqa: E402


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

    def test_a_stream_that_skipped_frames_is_not_the_same_work(self):
        # (case, the encoder's runs (client got, written, fps), the mark, what the note says the clients got)
        cases = [
            ("every frame got", [(300, 300, 140.0)], "", None),
            ("all but the last, still in the encoder at the end", [(299, 300, 140.0)], "", None),
            ("through the pool, most skipped", [(117, 300, 176.0), (299, 300, 150.0)], "*",
             "in 1 of 2 runs the client got fewer frames than were written (117/300 299/300)"),
        ]
        for name, runs, mark, note in cases:
            with self.subTest(name):
                ours = []
                for got, written, fps in runs:
                    # The frames the client got run from the first; the rest are after the last one it got.
                    ours.append(dict(bench.not_received(written, set(range(1, got + 1))), fps=fps,
                                     input_fps=fps * 2, frames_out=got, written=written))
                line = bench.stream_alone_line("2 pinned CPUs", ours, [{"fps": 64.0}], "shared memory")
                self.assertTrue(line.startswith(f"stream alone (shared memory): 0.50x of the input ceiling, "
                                                f"{statistics.median(r[2] for r in runs) / 64:.2f}x{mark} ffmpeg "),
                                line)
                if note:
                    self.assertIn(f"; *: {note}, where ffmpeg encodes every frame: not the same work)", line)
                else:
                    self.assertNotIn("*", line)
        # Skipped in the middle: not the frame at the end, and marked.
        middle = dict(bench.not_received(300, set(range(1, 301)) - {150}), fps=140.0, input_fps=141.0,
                      frames_out=299, written=300)
        self.assertIn("0.98x* ffmpeg", bench.stream_alone_line("all 15 CPUs", [middle], [{"fps": 143.0}]))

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


def latency(p50, p99):
    return {"p50_start": p50, "p99_start": p99, "p50_end": p50 - 1, "p99_end": p99 - 1}


def quick_results():
    """A --quick comparison: as fast as possible the encoder's take kept 17 of 90 frames through the pipe
    (20 through the pool) where ffmpeg's kept all 90; at 60 fps the client never got the frame still in the
    encoder when the input ended."""
    stream, take1080, take720 = bench.JOBS
    every = set(range(1, 91))
    return {
        ("stream", "encoder-shm", "max"): [measured(stream, 0.36, received=every - {90})],
        ("stream", "encoder-shm", "rt"): [measured(stream, 0.30, received=every - {90}, **latency(2.0, 2.5))],
        ("take1080", "encoder-shm", "max"): [measured(take1080, 0.60, received=every - {90}, take_frames=20)],
        ("take1080", "encoder-shm", "rt"): [measured(take1080, 1.0, received=every - {90}, take_frames=90,
                                                     **latency(2.4, 5.5))],
        ("take720", "encoder-shm", "max"): [measured(take720, 0.5, received=every, take_frames=25)],
        ("take720", "encoder-shm", "rt"): [measured(take720, 0.9, received=every, take_frames=90,
                                                    **latency(2.8, 4.0))],
        ("stream", "encoder", "max"): [measured(stream, 0.42, received=every - {89, 90})],
        ("stream", "encoder", "rt"): [measured(stream, 0.40, received=every - {90}, **latency(3.6, 4.4))],
        ("stream", "ffmpeg", "max"): [measured(stream, 1.2)],
        ("stream", "ffmpeg", "rt"): [measured(stream, 1.2)],
        ("take1080", "encoder", "max"): [measured(take1080, 0.612, received=every - {3, 90}, take_frames=17)],
        ("take1080", "encoder", "rt"): [measured(take1080, 1.2, received=every - {40}, take_frames=80,
                                                 **latency(4.6, 6.0))],
        ("take1080", "ffmpeg", "max"): [measured(take1080, 2.808, take_frames=90)],
        ("take1080", "ffmpeg", "rt"): [measured(take1080, 2.9, take_frames=90)],
        ("take720", "encoder", "max"): [measured(take720, 0.56, received=every, take_frames=19)],
        ("take720", "encoder", "rt"): [measured(take720, 1.1, received=every, take_frames=89, **latency(4.0, 5.0))],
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
        end = rule + 1
        for end, line in enumerate(lines[rule + 1:], rule + 1):
            if not line.strip():
                break
            row = dict(zip(header, cells(line)))
            job = row["job"] or job  # the other rows of a job leave it out
            rows[(job, row["peer"])] = row
        ratios = {line.split(" (fps")[0]: line for line in lines[end:] if line.startswith("ratios ")}
        return "\n".join(lines[:rule - 1]), rows, ratios

    def test_cpu_is_per_frame_kept_beside_the_frames_kept(self):
        _, rows, ratios = self.report(quick_results())
        cases = [
            # (job, peer, kept max, CPU per kept frame max, kept rt, CPU per kept frame rt)
            ("stream 640x360", "encoder (pipe)", "88/90", "4.8", "89/90", "4.5"),
            ("stream 640x360", "encoder (shared memory)", "89/90", "4.0", "89/90", "3.4"),
            ("stream 640x360", "ffmpeg", "90/90", "13.3", "90/90", "13.3"),
            ("stream + 1920x1080 take", "encoder (pipe)", "17/90", "36.0", "80/90", "15.0"),
            ("stream + 1920x1080 take", "encoder (shared memory)", "20/90", "30.0", "90/90", "11.1"),
            ("stream + 1920x1080 take", "ffmpeg", "90/90", "31.2", "90/90", "32.2"),
        ]
        for job, peer, kept_max, cpu_max, kept_rt, cpu_rt in cases:
            with self.subTest(job=job, peer=peer):
                row = rows[(job, peer)]
                self.assertEqual((row["kept max"], row["CPU ms/kept fr max"], row["kept rt"],
                                  row["CPU ms/kept fr rt"]), (kept_max, cpu_max, kept_rt, cpu_rt))
        # Each road against ffmpeg on a line of its own.
        self.assertEqual(sorted(ratios), ["ratios encoder (pipe)/ffmpeg", "ratios encoder (shared memory)/ffmpeg"])
        self.assertIn("stream + 1920x1080 take: fps 0.98x, CPU/kept fr 1.15x, CPU/kept fr rt 0.47x",
                      ratios["ratios encoder (pipe)/ffmpeg"])
        self.assertIn("stream + 1920x1080 take: fps 0.99x, CPU/kept fr 0.96x, CPU/kept fr rt 0.34x",
                      ratios["ratios encoder (shared memory)/ffmpeg"])

    def test_what_the_client_did_not_get_is_named_by_what_it_counts(self):
        legend, rows, _ = self.report(quick_results())
        # The stream never dropped a frame here: the one it did not get was still in the encoder at the end.
        self.assertNotIn("dropped_raw", legend)
        self.assertIn("not received: frames written that the client never got", legend)
        cell = "not received / late rt"
        cases = [
            ("stream 640x360", "encoder (pipe)", "1 not received (1 at the end)"),
            ("stream + 1920x1080 take", "encoder (pipe)", "1 not received, take 0 dropped 10 throttled"),
            ("stream + 1080x720 take", "encoder (pipe)", "0 not received, take 0 dropped 1 throttled"),
            ("stream + 1920x1080 take", "encoder (shared memory)",
             "1 not received (1 at the end), take 0 dropped 0 throttled"),
            ("stream 640x360", "ffmpeg", "0"),
        ]
        for job, peer, text in cases:
            with self.subTest(job=job, peer=peer):
                self.assertEqual(rows[(job, peer)][cell], text)


class CpuPicture(unittest.TestCase):
    def test_each_bar_is_per_frame_kept_and_says_how_many(self):
        data = {"runs": {"/".join(key): runs for key, runs in quick_results().items()}}
        jobs, bars = plots.cpu_bars(data)
        self.assertEqual(jobs, ["stream", "take1080", "take720"])
        found = {(bar["peer"], bar["mode"]): bar for bar in bars}
        self.assertEqual(list(found), [("encoder", "max"), ("encoder", "rt"), ("encoder-shm", "max"),
                                       ("encoder-shm", "rt"), ("ffmpeg", "max"), ("ffmpeg", "rt")])
        self.assertEqual(found[("encoder-shm", "max")]["kept"], ["89/90", "20/90", "25/90"])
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


class Roads(unittest.TestCase):
    def test_the_roads_alternate_case_by_case(self):
        # (case, CPUs here, the runs' (label, run number, road) in order, the skipped cases)
        pipe, pool = bench.ROADS
        cases = [
            ("15 CPUs: every case, the roads alternating within it", 15,
             [(label, number, road) for label in ("2 CPUs, 1080x720 take at 60", "2 CPUs, 1920x1080 take at 30",
                                                  "4 CPUs, 1920x1080 take at 60", "15 CPUs, 1920x1080 take at 60")
              for number in (1, 2) for road in (pipe, pool)], []),
            ("4 CPUs: the case on all of them is the 4-CPU one", 4,
             [(label, number, road) for label in ("2 CPUs, 1080x720 take at 60", "2 CPUs, 1920x1080 take at 30",
                                                  "4 CPUs, 1920x1080 take at 60")
              for number in (1, 2) for road in (pipe, pool)], []),
            ("3 CPUs: the 4-CPU case is skipped and says so", 3,
             [(label, number, road) for label in ("2 CPUs, 1080x720 take at 60", "2 CPUs, 1920x1080 take at 30")
              for number in (1, 2) for road in (pipe, pool)],
             [("4 CPUs, 1920x1080 take at 60", 60, "skipped: only 3 CPUs here")]),
        ]
        for name, available, runs, skipped in cases:
            with self.subTest(name):
                plan, left_out = bench.keep_up_plan(available, 2)
                self.assertEqual([(label, number, road) for label, _, _, _, number, road in plan], runs)
                self.assertEqual(left_out, skipped)
                # Each run is pinned to the CPUs its label names.
                for label, cpus, _, _, _, _ in plan:
                    self.assertTrue(label.startswith(f"{cpus} CPUs, "), label)

    def test_the_comparison_runs_each_case_through_both_roads_and_ffmpeg_in_turn(self):
        plan = bench.comparison_plan()
        self.assertEqual(len(plan), len(bench.JOBS) * 2 * 3)
        for start in range(0, len(plan), 3):
            case = plan[start:start + 3]
            with self.subTest(job=case[0][0].key, mode=case[0][2]):
                self.assertEqual({(job.key, mode) for job, _, mode in case}, {(case[0][0].key, case[0][2])})
                self.assertEqual([bench.ENCODER_PEERS.get(peer, peer) for _, peer, _ in case],
                                 ["pipe", "shared memory", "ffmpeg"])

    def test_each_road_counts_its_own_runs(self):
        ok = keep_up_run(take_frames=600)
        runs = [(60, dict(ok, road="pipe")), (60, dict(ok, road="shared memory")),
                (60, dict(ok, road="pipe", take_dropped=2)), (60, dict(ok, road="shared memory")),
                (30, {"error": "the encoder did not become ready", "road": "shared memory"})]
        self.assertEqual(bench.kept_up_line("pipe", runs), "keep-up (pipe): 1 of 2 runs kept up")
        self.assertEqual(bench.kept_up_line("shared memory", runs), "keep-up (shared memory): 2 of 3 runs kept up")
        self.assertEqual(bench.kept_up_line(None, runs), "keep-up: 3 of 5 runs kept up")

    def test_each_roads_latency_is_its_own_cases_medians(self):
        rows = [("2 CPUs, 1080x720 take at 60", 60, "pipe", [latency(3.0, 4.0), latency(4.0, 5.0), latency(9.0, 9.0)]),
                ("2 CPUs, 1080x720 take at 60", 60, "shared memory", [latency(1.8, 2.0), {"error": "x"}]),
                ("4 CPUs, 1920x1080 take at 60", 60, "pipe", [{"error": "x"}])]
        self.assertEqual(bench.keep_up_latency_line("pipe", rows),
                         "latency (pipe), write start to the whole packet at the client, p50 / p99 ms, medians: "
                         "2 CPUs, 1080x720 take at 60 4.0 / 5.0; 4 CPUs, 1920x1080 take at 60 - / -")
        self.assertTrue(bench.keep_up_latency_line("shared memory", rows).endswith(
            "medians: 2 CPUs, 1080x720 take at 60 1.8 / 2.0"))

    def test_the_quick_latency_line_judges_each_road_beside_a_take(self):
        results = quick_results()
        # Pipe: alone 3.6 / 4.4; beside the takes 4.6 / 6.0 (1.28x / 1.36x) and 4.0 / 5.0. Pool: alone
        # 2.0 / 2.5, beside the 1920x1080 take 2.4 / 5.5 (p99 2.2x: over its 2x).
        self.assertEqual(bench.road_latency_line("encoder", results),
                         "latency (pipe), 60 fps, write start to the whole packet at the client, p50 / p99: stream "
                         "alone 3.6 / 4.4 ms; beside the 1920x1080 take 4.6 / 6.0 ms (1.28x / 1.36x); beside the "
                         "1080x720 take 4.0 / 5.0 ms (1.11x / 1.14x); beside a take / alone <= 1.3x / 2x: met")
        # The pool's line judges its figures beside a take against their own bounds too, which only the pool has.
        self.assertTrue(bench.road_latency_line("encoder-shm", results).endswith(
            "beside the 1920x1080 take 2.4 / 5.5 ms (1.20x / 2.20x); beside the 1080x720 take 2.8 / 4.0 ms "
            "(1.40x / 1.60x); beside a take / alone <= 1.3x / 2x: missed; beside a take <= 2.5 / 4 ms: missed"))
        self.assertNotIn("<= 2.5 / 4 ms", bench.road_latency_line("encoder", results))
        del results[("take720", "encoder", "rt")]
        self.assertIn("beside the 1080x720 take - / - ms (- / -); beside a take / alone <= 1.3x / 2x: -",
                      bench.road_latency_line("encoder", results))

    def test_the_pools_latency_beside_a_take_at_its_bounds(self):
        # (p50 ms, p99 ms, verdict)
        cases = [(2.5, 4.0, "met"), (2.51, 3.0, "missed"), (2.0, 4.01, "missed"), (None, 3.0, "-"),
                 (3.5, 9.9, "missed")]
        for p50, p99, verdict in cases:
            with self.subTest(p50=p50, p99=p99):
                self.assertEqual(bench.within_verdict(p50, p99, bench.POOL_BESIDE_TAKE_MS), verdict)

    def test_the_beside_take_goal_at_its_bounds(self):
        # (ratio p50, ratio p99, verdict)
        cases = [(1.3, 2.0, "met"), (1.31, 1.5, "missed"), (1.0, 2.01, "missed"), (None, 1.0, "-"),
                 (1.40, 1.65, "missed")]
        for p50, p99, verdict in cases:
            with self.subTest(p50=p50, p99=p99):
                self.assertEqual(bench.beside_take_verdict(p50, p99), verdict)


CAMERA_1080 = (2, "camera", quality.QUALITY_TAKES[1])  # 1920x1080 at 30


def scored(ssim=0.953, psnr=35.2, frames=90, offered=90, rate=12.1e6, **more):
    return dict({"ssim_y": ssim, "psnr_y": psnr, "take_frames": frames, "offered": offered, "bit_rate": rate}, **more)


def reference(ssim=0.952, psnr=35.0, rate=12.3e6):
    return {"ssim_y": ssim, "psnr_y": psnr, "bit_rate": rate}


class TakeQuality(unittest.TestCase):
    def test_the_line_per_case(self):
        start = "take quality (2 CPUs, camera 1920x1080@30): "
        # (case, the take's figures, the reference's, the line after its start)
        cases = [
            ("rates within 3 %", scored(), reference(),
             "SSIM 0.953, PSNR 35.2 dB, kept 90 of 90; ffmpeg veryfast SSIM 0.952, PSNR 35.0 dB; 12.1 Mb/s "
             "against ffmpeg's 12.3 Mb/s"),
            ("the take spent 11 % more", scored(rate=13.7e6), reference(),
             "SSIM 0.953, PSNR 35.2 dB, kept 90 of 90; ffmpeg veryfast SSIM 0.952, PSNR 35.0 dB; 13.7 Mb/s "
             "against ffmpeg's 12.3 Mb/s (rates differ by 11 %: not equal work)"),
            ("just over 3 % less", scored(rate=11.92e6), reference(),
             "SSIM 0.953, PSNR 35.2 dB, kept 90 of 90; ffmpeg veryfast SSIM 0.952, PSNR 35.0 dB; 11.9 Mb/s "
             "against ffmpeg's 12.3 Mb/s (rates differ by 3.1 %: not equal work)"),
            ("exactly 3 % more is still equal work", scored(rate=12.669e6), reference(),
             "SSIM 0.953, PSNR 35.2 dB, kept 90 of 90; ffmpeg veryfast SSIM 0.952, PSNR 35.0 dB; 12.7 Mb/s "
             "against ffmpeg's 12.3 Mb/s"),
            ("the take lost frames past the alignment", {"error": "more than 16 frames short", "take_frames": 60,
                                                         "offered": 90, "bit_rate": 9e6}, reference(),
             "not scored (more than 16 frames short), kept 60 of 90; ffmpeg veryfast SSIM 0.952, PSNR 35.0 dB; "
             "9.0 Mb/s against ffmpeg's 12.3 Mb/s (rates differ by 27 %: not equal work)"),
            ("the run failed", {"error": "the encoder did not become ready"}, reference(),
             "not scored (the encoder did not become ready); ffmpeg veryfast SSIM 0.952, PSNR 35.0 dB; - Mb/s "
             "against ffmpeg's 12.3 Mb/s"),
            ("ffmpeg failed", scored(), {"error": "ffmpeg: no such preset"},
             "SSIM 0.953, PSNR 35.2 dB, kept 90 of 90; ffmpeg veryfast: ffmpeg: no such preset; 12.1 Mb/s against "
             "ffmpeg's - Mb/s"),
        ]
        for name, ours, theirs, text in cases:
            with self.subTest(name):
                self.assertEqual(quality.case_line(CAMERA_1080, {"encoder": ours, "veryfast": theirs}), start + text)

    def test_the_goal_at_its_bounds(self):
        # (case, the take's figures, the reference's, verdict, what fell short)
        cases = [
            ("level with veryfast", scored(0.952, 35.0), reference(), "met", []),
            ("SSIM 0.002 and PSNR 0.5 dB under: still met", scored(0.9500, 34.5), reference(), "met", []),
            ("SSIM a hair further under", scored(0.9499, 34.5), reference(), "missed", ["SSIM 0.9499 under 0.9500"]),
            ("PSNR further under", scored(0.952, 34.4), reference(), "missed", ["PSNR 34.40 under 34.50 dB"]),
            ("today's take", scored(0.925, 29.6), reference(), "missed",
             ["SSIM 0.9250 under 0.9500", "PSNR 29.60 under 34.50 dB"]),
            ("99 % kept", scored(frames=297, offered=300), reference(), "met", []),
            ("one frame fewer", scored(frames=296, offered=300), reference(), "missed",
             ["kept 296 of 300, under 99 %"]),
            ("not scored", {"error": "take failed", "take_frames": 0, "offered": 90}, reference(), "missed",
             ["the take was not scored", "kept 0 of 90, under 99 %"]),
            ("no reference to judge by", scored(), {"error": "ffmpeg failed"}, "-", ["no ffmpeg veryfast figures"]),
        ]
        for name, ours, theirs, verdict, short in cases:
            with self.subTest(name):
                self.assertEqual(quality.goal_verdict({"encoder": ours, "veryfast": theirs}), (verdict, short))
        line = quality.goal_line(CAMERA_1080, {"encoder": scored(0.925, 29.6, rate=13.7e6), "veryfast": reference()})
        self.assertEqual(line, "take quality goal (2 CPUs, camera 1920x1080@30): missed: SSIM 0.9250 under 0.9500; "
                               "PSNR 29.60 under 34.50 dB (on unequal work: the rates differ by 11 %)")

    def test_kept_is_of_what_the_take_was_offered_at_its_rate(self):
        # (case, take's rate, final status counts, offered)
        cases = [
            ("at 30 of 180 written, all there", 30, {"take_frames": 90, "take_throttled": 90}, 90),
            ("one replaced", 30, {"take_frames": 89, "take_throttled": 90, "take_replaced": 1}, 90),
            ("the pacing left out more than the rate allows", 30, {"take_frames": 80, "take_throttled": 100}, 90),
            ("the pacing let one more through", 30, {"take_frames": 91, "take_throttled": 89}, 91),
            ("at 60, one throttled", 60, {"take_frames": 119, "take_throttled": 1}, 120),
            ("at 60, dropped ones count", 60, {"take_frames": 170, "take_dropped": 10}, 180),
        ]
        for name, rate, status, offered in cases:
            with self.subTest(name):
                self.assertEqual(quality.offered_frames(status, rate), offered)

    def test_the_cases_on_the_cpus_there_are(self):
        camera_720, camera_1080 = [("camera", take) for take in quality.QUALITY_TAKES]
        motion_720, motion_1080 = [("motion", take) for take in quality.QUALITY_TAKES]
        cases = [
            (15, [(cpus, clip, take) for clip, take in (camera_720, camera_1080, motion_720, motion_1080)
                  for cpus in (2, 4)], []),
            (3, [(2, clip, take) for clip, take in (camera_720, camera_1080, motion_720, motion_1080)], [4]),
        ]
        for available, plan, skipped in cases:
            with self.subTest(available=available):
                self.assertEqual(quality.quality_plan(available), (plan, skipped))
        self.assertEqual(quality.skipped_line(4, 3), "take quality (4 CPUs): skipped, only 3 CPUs here")

    def test_the_report_names_every_case_and_counts_the_goal(self):
        figures = {"available": 3, "skipped": [4], "cases": [
            {"cpus": 2, "clip": "motion", "take": "1080x720@60", "encoder": scored(0.973, 35.6, 180, 180),
             "veryfast": reference(0.987, 40.9), "ultrafast": reference(0.96, 34.0)},
            {"cpus": 2, "clip": "camera", "take": "1920x1080@30", "encoder": scored(),
             "veryfast": reference(), "ultrafast": {"error": "ffmpeg: killed"}},
        ]}
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            quality.print_quality(figures, 12000000, bench.describe_level)
        lines = out.getvalue().splitlines()
        cases = [line for line in lines if line.startswith("take quality (")]
        self.assertEqual([line.split(":")[0] for line in cases],
                         ["take quality (2 CPUs, camera 1920x1080@30)", "take quality (2 CPUs, motion 1080x720@60)",
                          "take quality (4 CPUs)"])
        self.assertIn("  take quality goal (2 CPUs, motion 1080x720@60): missed: SSIM 0.9730 under 0.9850; "
                      "PSNR 35.60 under 40.40 dB", lines)
        self.assertIn("  take quality goal (2 CPUs, camera 1920x1080@30): met", lines)
        self.assertEqual(lines[-1], "take quality goal: 1 of 2 cases met (SSIM at least ffmpeg veryfast's less "
                                    "0.002, PSNR at least its less 0.5 dB, at least 99 % of the frames kept)")

    def test_the_latency_beside_a_take_on_each_cpu_count(self):
        def figures(alone, take):
            return quality.latency_figures({"alone": [{"p50_end": a, "p99_end": b} for a, b in alone],
                                            "take": [{"p50_end": a, "p99_end": b} for a, b in take]})
        measured = {"available": 4, "skipped": [], "cpus": {
            2: figures([(1.0, 2.0), (1.2, 2.2)], [(1.54, 3.465), (1.54, 3.465)]),
            4: figures([(1.0, 2.0)], [(1.3, 4.0)]),
        }}
        lines = quality.latency_lines(measured, bench.BESIDE_TAKE_GOAL, bench.beside_take_verdict)
        self.assertEqual(lines[1], "latency with take / without (2 pinned CPUs): p50 1.40x p99 1.65x "
                                   "(goal <= 1.3x / 2x: missed)")
        self.assertEqual(lines[3], "latency with take / without (4 pinned CPUs): p50 1.30x p99 2.00x "
                                   "(goal <= 1.3x / 2x: met)")
        measured = {"available": 3, "skipped": [4], "cpus": {2: figures([], [(1.5, 3.0)])}}
        self.assertEqual(quality.latency_lines(measured, bench.BESIDE_TAKE_GOAL, bench.beside_take_verdict),
                         ["latency with take / without (2 pinned CPUs): not measured",
                          "latency with take / without (4 pinned CPUs): skipped, only 3 CPUs here"])

    def test_the_plot_points_name_the_cpus(self):
        figures = {"cases": [{"cpus": 4, "clip": "camera", "take": "1080x720@60", "encoder": scored(),
                              "veryfast": reference(), "ultrafast": {"error": "x"}}]}
        self.assertEqual(bench.quality_points(figures),
                         [{"peer": "encoder", "label": "camera 1080x720@60, 4 CPUs", "preset": "encoder",
                           "ssim": 0.953},
                          {"peer": "ffmpeg", "label": "camera 1080x720@60, 4 CPUs", "preset": "veryfast",
                           "ssim": 0.952}])


if __name__ == "__main__":
    unittest.main()
