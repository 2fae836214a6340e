#!/usr/bin/env python3
"""The bench's judgement of a split between two takes, on made-up times: which frames written around the
split each movie holds, found by their write times against the samples' presentation times, and whether
the final statuses add up to the frames written."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import splits  # noqa: E402

INTERVAL = 1 / 30
FRAMES = 60
# Frame i (1 to 60) written at 0.02 + (i - 1) / 30 s; the older take starts at 0, the split falls between
# frames 30 (written at 0.9867 s) and 31 (1.02 s).
WRITES = {frame_id: 0.02 + (frame_id - 1) * INTERVAL for frame_id in range(1, FRAMES + 1)}
SPLIT_AT = 1.0
# The encoder reads a frame a little after its write; the movie's time is the read's.
READ_LAG = 0.0015


def movie(origin, frame_ids, lag=READ_LAG):
    """The samples' presentation times of a movie holding these frames: each at its read time less the
    origin, the first shown from the origin."""
    times = [WRITES[frame_id] + lag - origin for frame_id in sorted(frame_ids)]
    return [0.0] + times[1:] if times else []


def status(frames, state="saved", **lost):
    return dict({"state": state, "frames": frames, "throttled": 0, "replaced": 0, "dropped": 0}, **lost)


def take(origin, frame_ids, written, **status_changes):
    frames = status_changes.pop("frames", len(frame_ids))
    return {"origin": origin, "presented": movie(origin, frame_ids, status_changes.pop("lag", READ_LAG)),
            "status": status(frames, **status_changes), "written": written}


OLDER = set(range(1, 31))
NEWER = set(range(31, FRAMES + 1))
WINDOW = [frame_id for frame_id, at in WRITES.items() if SPLIT_AT - 0.5 <= at < SPLIT_AT + 0.5]


class Boundary(unittest.TestCase):
    def test_each_case_gets_its_verdict(self):
        # (case, older take, newer take, frames missing, older's last and newer's first frame, kept)
        cases = [
            ("every frame in one of the two", take(0.0, OLDER, 30), take(SPLIT_AT, NEWER, 30), [], 30, 31, True),
            ("a frame replaced in the newer take", take(0.0, OLDER, 30),
             take(SPLIT_AT, NEWER - {40}, 30, replaced=1), [40], 30, 31, False),
            ("a frame cut from the older take's end", take(0.0, OLDER - {30}, 30, dropped=1),
             take(SPLIT_AT, NEWER, 30), [30], 29, 31, False),
            ("statuses short of the frames written", take(0.0, OLDER, 31), take(SPLIT_AT, NEWER, 30), [], 30, 31,
             False),
            ("the older take failed", take(0.0, OLDER, 30, state="failed"), take(SPLIT_AT, NEWER, 30), [], 30, 31,
             False),
            ("no newer movie", take(0.0, OLDER, 30), take(SPLIT_AT, set(), 30, state="failed", frames=0),
             [frame_id for frame_id in WINDOW if frame_id > 30], 30, None, False),
        ]
        for name, older, newer, missing, older_last, newer_first, kept in cases:
            with self.subTest(name):
                verdict = splits.judge_boundary(WRITES, SPLIT_AT, older, newer, INTERVAL)
                self.assertEqual(verdict["window"], WINDOW)
                self.assertEqual(verdict["missing"], missing)
                self.assertEqual(verdict["older_last"] and verdict["older_last"][0], older_last)
                self.assertEqual(verdict["newer_first"] and verdict["newer_first"][0], newer_first)
                self.assertEqual(verdict["kept"], kept)

    def test_a_frame_written_just_before_the_split_may_open_the_newer_take(self):
        # Written 1 ms before T, read after it: the newer take's first picture, shown from T.
        writes = {**WRITES, 30: SPLIT_AT - 0.001}
        newer = {"origin": SPLIT_AT, "presented": [0.0] + [WRITES[i] + READ_LAG - SPLIT_AT for i in sorted(NEWER)],
                 "status": status(31), "written": 31}
        verdict = splits.judge_boundary(writes, SPLIT_AT, take(0.0, OLDER - {30}, 29), newer, INTERVAL)
        self.assertEqual((verdict["missing"], verdict["older_last"][0], verdict["newer_first"][0]), ([], 29, 30))
        self.assertTrue(verdict["kept"])
        # Written 13 ms before T it was read before T: the older take's, and missing when not there.
        verdict = splits.judge_boundary(WRITES, SPLIT_AT, take(0.0, OLDER - {30}, 30, dropped=1),
                                        take(SPLIT_AT, NEWER, 30), INTERVAL)
        self.assertEqual((verdict["missing"], verdict["newer_first"][0]), ([30], 31))

    def test_a_lost_first_frame_of_the_newer_take_is_counted(self):
        # Its next frame is then the picture shown from T: which of the two was lost cannot be told, but
        # that one was can.
        verdict = splits.judge_boundary(WRITES, SPLIT_AT, take(0.0, OLDER, 30),
                                        take(SPLIT_AT, NEWER - {31}, 30, replaced=1), INTERVAL)
        self.assertEqual(len(verdict["missing"]), 1)
        self.assertFalse(verdict["kept"])

    def test_the_lines_say_what_was_found(self):
        older, newer = take(0.0, OLDER, 30), take(SPLIT_AT, NEWER - {40}, 30, replaced=1)
        verdict = splits.judge_boundary(WRITES, SPLIT_AT, older, newer, INTERVAL)
        line = splits.boundary_line(1, verdict, older["status"], newer["status"])
        self.assertTrue(line.startswith("boundary 1: take 1 ends with frame 30 written -13.3 ms from T, take 2 "
                                        "starts with frame 31 written +20.0 ms from T; 1 missing of 30 written "
                                        "within 0.5 s (40 at +320 ms); 30 + 29 frames + 0 throttled + 1 replaced + 0 dropped "
                                        "= 60 of 60 written: lost frames"), line)
        good = splits.judge_boundary(WRITES, SPLIT_AT, take(0.0, OLDER, 30), take(SPLIT_AT, NEWER, 30), INTERVAL)
        self.assertEqual(splits.splits_line("2 pinned CPUs", [good, verdict, good]),
                         "splits (2 pinned CPUs): 2 of 3 kept every frame")


class Resources(unittest.TestCase):
    def test_samples_fall_in_their_phases(self):
        samples = [(0.5, 200.0, 11), (1.5, 320.0, 16), (1.6, 330.0, 17), (2.5, 150.0, 10), (3.5, 300.0, 16)]
        phases = [("one", 0.0, 1.0), ("two", 1.0, 2.0), ("after", 2.0, 3.0), ("two", 3.0, 4.0)]
        peaks = splits.phase_peaks(samples, phases)
        self.assertEqual({name: (figures["rss"], figures["threads"], figures["samples"])
                          for name, figures in peaks.items()},
                         {"one": (200.0, 11, 1), "two": (330.0, 17, 3), "after": (150.0, 10, 1)})
        line = splits.resources_line("all 4 CPUs", peaks)
        self.assertIn("two takes alive: VmRSS peak 330 MiB (median 320), up to 17 threads (median 16)", line)
        self.assertIn("after the older take's final status: VmRSS peak 150 MiB (median 150), up to 10 threads", line)
        self.assertIn("after the older take's final status: not seen",
                      splits.resources_line("x", {"one": peaks["one"]}))
        self.assertEqual(splits.per_split_line([peaks, {"two": peaks["two"]}]),
                         "per split, VmRSS median/peak and median threads, two takes alive -> after: "
                         "1 320/330 MiB 16 threads -> 150/150 MiB 10 threads; 2 320/330 MiB 16 threads -> -")


class Plan(unittest.TestCase):
    def test_six_takes_each_split_from_the_next(self):
        total, events = splits.plan()
        starts = sorted(index for index, event in events.items() if event[0] != "stop")
        self.assertEqual(len(starts), splits.TAKES)
        self.assertEqual({b - a for a, b in zip(starts, starts[1:])}, {splits.TAKE_FRAMES})
        self.assertEqual([event for event in events.values() if event[0] == "split"],
                         [("split", n - 1, n) for n in range(1, splits.TAKES)])
        stop = max(events)
        self.assertEqual(events[stop], ("stop", splits.TAKES - 1))
        self.assertGreater(total, stop)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
