#!/usr/bin/env python3
"""The bench helpers' command lines: --help answers, a usage error names its argument and exits 2."""

import os
import subprocess
import sys
import tempfile
import unittest

FRAME_BENCH = os.environ["ZORVANE_FRAME_BENCH"]
MOVIE_BENCH = os.environ["ZORVANE_MOVIE_BENCH"]


def run(*command):
    return subprocess.run(command, capture_output=True, timeout=60)


class ExitStatus(unittest.TestCase):
    def test_each_argument_gets_its_status(self):
        with tempfile.TemporaryDirectory(prefix="bench-test-") as scratch:
            # (program, arguments, status, start of stdout or of the one line on stderr)
            cases = [
                (FRAME_BENCH, ["--help"], 0, "usage: zorvane-frame-bench"),
                (FRAME_BENCH, ["-h"], 0, "usage: zorvane-frame-bench"),
                (FRAME_BENCH, [], 2, "zorvane-frame-bench: expected CLIP.rgba"),
                (FRAME_BENCH, ["--bogus", "clip.rgba"], 2, "zorvane-frame-bench: unknown option --bogus"),
                (FRAME_BENCH, ["clip.rgba", "ten"], 2, "zorvane-frame-bench: FRAMES: expected a whole number"),
                (FRAME_BENCH, ["clip.rgba", "5"], 2, "zorvane-frame-bench: FRAMES: expected a whole number"),
                (FRAME_BENCH, ["clip.rgba", "20", "more"], 2, "zorvane-frame-bench: expected CLIP.rgba"),
                (FRAME_BENCH, [os.path.join(scratch, "missing.rgba")], 1, "frame bench: "),
                (MOVIE_BENCH, ["--help"], 0, "usage: zorvane-movie-bench"),
                (MOVIE_BENCH, ["--samples=3"], 2, "zorvane-movie-bench: unknown option --samples=3"),
                (MOVIE_BENCH, [os.path.join(scratch, "missing")], 2, "zorvane-movie-bench: DIRECTORY:"),
                (MOVIE_BENCH, [scratch, "0"], 2, "zorvane-movie-bench: SAMPLES: expected a whole number"),
                (MOVIE_BENCH, [scratch, "9x"], 2, "zorvane-movie-bench: SAMPLES: expected a whole number"),
                (MOVIE_BENCH, [scratch, "30", "extra"], 2, "zorvane-movie-bench: unexpected argument extra"),
                (MOVIE_BENCH, [scratch, "30"], 0, '{"'),
            ]
            for program, arguments, status, start in cases:
                with self.subTest(program=os.path.basename(program), arguments=arguments):
                    result = run(program, *arguments)
                    self.assertEqual(result.returncode, status, result.stderr)
                    if status == 0:
                        self.assertTrue(result.stdout.decode().startswith(start), result.stdout)
                    else:
                        lines = result.stderr.decode().splitlines()
                        self.assertEqual(len(lines), 1, lines)
                        self.assertTrue(lines[0].startswith(start), lines)
            # The take it timed is gone.
            self.assertEqual(os.listdir(scratch), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
