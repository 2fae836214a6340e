#!/usr/bin/env python3
"""zorvane-feed's reading of its child's event lines, with a child that does
not keep to them: a line longer than any event is left out whole, with a
line on standard error, the lines around it are relayed as they came, and
the feeder's memory does not grow with the line.

The child is a stand-in started through --encoder: it writes its lines,
notes the feeder's peak resident set and exits. It reads nothing, so the
feeder is run with --frames=0.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

FEED = os.environ["ZORVANE_FEED"]
# docs/protocol.md, section 4: at most 4096 bytes with the line feed.
LONGEST_LINE = 4096
# Far beyond any event; held whole it would stand out of the feeder's
# resident set, which is judged against a run with no long line, since a
# sanitizer makes the rest of it larger.
ENDLESS = 48 << 20

CHILD = r'''#!/usr/bin/env python3
import os, sys
out = sys.stdout.buffer

def long_line(length, end=b"\n"):
    chunk = b"x" * 65536
    left = length
    while left > 0:
        out.write(chunk[:min(left, len(chunk))])
        left -= len(chunk)
    out.write(end)

def event_of_length(length):
    """A stats line of exactly `length` bytes with its line feed."""
    head, tail = b'{"pad":"', b'","type":"stats"}\n'
    return head + b"p" * (length - len(head) - len(tail)) + tail

ready = b'{"port":4242,"type":"ready"}\n'
TWO_TAKES = %s
stats = b'{"clients":0,"type":"stats"}\n'
case, length, peak_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if case == "after_ready":
    out.write(ready); long_line(length); out.write(stats)
elif case == "before_ready":
    long_line(length); out.write(ready); out.write(stats)
elif case == "no_line_feed_until_the_end":
    out.write(ready); long_line(length, end=b"")
elif case == "event_of_length":
    out.write(ready); out.write(event_of_length(length)); out.write(stats)
elif case == "two_takes":
    # One take saved, the next recording: after each stats line the saved
    # one's status and the next one's "starting" come again.
    for line in TWO_TAKES:
        out.write(line.encode() + b"\n")
out.flush()
# All but what the pipe holds has been read by now. VmHWM is the feeder's
# own peak, counted from its exec.
with open(f"/proc/{os.getppid()}/status") as status, open(peak_path, "w") as peak:
    peak.write(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
'''

READY = b'{"port":4242,"type":"ready"}\n'
STATS = b'{"clients":0,"type":"stats"}\n'


def status(take, state, frames):
    return json.dumps({"duration": frames / 30, "dropped": 0, "error": "", "frames": frames, "id": take,
                       "path": f"/videos/{take}.mp4", "state": state, "type": "recording"}, separators=(",", ":"))


A, B = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "9e8d7c6b-5a49-4837-a261-504f3e2d1c0b"
STATS_LINE = STATS.decode().strip()
TWO_TAKES = [READY.decode().strip(), status(A, "finishing", 30), status(B, "starting", 0), status(A, "saved", 30),
             STATS_LINE, status(A, "saved", 30), status(B, "starting", 0), status(B, "recording", 12),
             STATS_LINE, status(A, "saved", 30), status(B, "starting", 0), status(B, "recording", 40)]
CHILD = CHILD.replace("TWO_TAKES = %s", "TWO_TAKES = " + repr(TWO_TAKES))


def shown(lines):
    """`lines`, each long one by its length only."""
    return [line if len(line) <= 200 else f"<a line of {len(line)} bytes>" for line in lines]


class EventLines(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="feed-events-test-")
        self.addCleanup(self.dir.cleanup)
        self.child = os.path.join(self.dir.name, "encoder")
        with open(self.child, "w", encoding="ascii") as file:
            file.write(CHILD)
        os.chmod(self.child, 0o755)

    def run_feed(self, case, length, *options):
        """The feeder's status, standard output and error, and its peak
        resident set in kB, as its child saw it once it had written all."""
        out_path, err_path, peak_path = (os.path.join(self.dir.name, name) for name in ("out", "err", "peak"))
        environment = dict(os.environ, ZORV_VIDEO_TOKEN="feed-events-test-token-0123")
        # The smallest frames: what the feeder holds for them is the same in
        # every run, whenever "ready" comes.
        command = [FEED, "--encoder", self.child, "--frames=0", "--size=2x2", *options, "--", case, str(length),
                   peak_path]
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=environment,
                                    timeout=240).returncode
        with open(out_path, "rb") as out, open(err_path, "rb") as err, open(peak_path, encoding="ascii") as peak:
            return status, out.read(), err.read().decode(errors="replace"), int(peak.read())

    def test_a_line_longer_than_any_event_is_left_out_and_the_others_are_relayed(self):
        baseline = self.run_feed("event_of_length", 100)[3]
        # (case, length of the long line without its line feed, the lines relayed)
        cases = [
            ("after_ready", ENDLESS, [READY, STATS]),
            # The line after one left out is read from its start: "ready" is found.
            ("before_ready", ENDLESS, [READY, STATS]),
            # One byte past the longest event, and a line that never ends.
            ("after_ready", LONGEST_LINE, [READY, STATS]),
            ("no_line_feed_until_the_end", ENDLESS, [READY]),
        ]
        for case, length, relayed in cases:
            with self.subTest(case=case, length=length):
                status, out, err, peak = self.run_feed(case, length)
                self.assertLess((peak - baseline) << 10, ENDLESS // 4,
                                f"peak resident set {peak} kB, {baseline} kB without a long line")
                self.assertEqual(status, 0, err)
                self.assertIn("ready on port 4242", err)
                self.assertEqual(shown(out.splitlines(keepends=True)), shown(relayed))
                self.assertEqual(err.count(f"an event line longer than {LONGEST_LINE} bytes"), 1, err)

    def test_the_longest_event_line_is_relayed_whole(self):
        status, out, err, _ = self.run_feed("event_of_length", LONGEST_LINE)
        self.assertEqual(status, 0, err)
        lines = out.splitlines(keepends=True)
        self.assertEqual(shown(lines), shown([READY, lines[1], STATS]))
        self.assertEqual(len(lines[1]), LONGEST_LINE)
        self.assertEqual(json.loads(lines[1])["type"], "stats")
        self.assertNotIn("longer than", err)

    def test_pretty_shows_each_status_of_two_takes_once_though_their_copies_interleave(self):
        status, out, err, _ = self.run_feed("two_takes", 0, "--pretty")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode().splitlines(), [
            "ready: port 4242",
            f"recording finishing: frames 30 dropped 0 duration 1.00 s /videos/{A}.mp4",
            f"recording starting: frames 0 dropped 0 duration 0.00 s /videos/{B}.mp4",
            f"recording saved: frames 30 dropped 0 duration 1.00 s /videos/{A}.mp4",
            "stats: clients 0 pending ? encoded ? dropped_raw ? dropped_peers ? encode ? ms",
            f"recording recording: frames 12 dropped 0 duration 0.40 s /videos/{B}.mp4",
            "stats: clients 0 pending ? encoded ? dropped_raw ? dropped_peers ? encode ? ms",
            f"recording recording: frames 40 dropped 0 duration 1.33 s /videos/{B}.mp4",
        ])
        # Without --pretty every line goes out as it came.
        status, out, err, _ = self.run_feed("two_takes", 0)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode().splitlines(), TWO_TAKES)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
