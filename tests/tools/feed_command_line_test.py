#!/usr/bin/env python3
"""zorvane-feed's command line, judged by what the program prints and writes.

With --stdout the feeder writes its record stream to standard output and
starts nothing, so the records show what each option was read as. Started
with an encoder, the records it wrote show which road the pixels took.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

FEED = os.environ["ZORVANE_FEED"]
ENCODER = os.environ["ZORVANE_ENCODER"]
VERSION = os.environ["ZORVANE_VERSION"]
HEADER = struct.Struct(">IHHQ")


def feed(*arguments):
    return subprocess.run([FEED, *arguments], capture_output=True, timeout=60)


def records(data):
    """(width, height, id, payload) of each record in a stream."""
    out = []
    while data:
        length, width, height, frame_id = HEADER.unpack_from(data)
        out.append((width, height, frame_id, data[HEADER.size:HEADER.size + length]))
        data = data[HEADER.size + length:]
    return out


class HelpAndVersion(unittest.TestCase):
    def test_help_lists_every_option_and_says_the_take_options_go_together(self):
        result = feed("--help")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        text = result.stdout.decode()
        for option in ("--encoder", "--stdout", "--size", "--fps", "--seconds", "--frames", "--as-fast-as-possible",
                       "--input", "--record", "--resolution", "--record-fps", "--record-at", "--record-for",
                       "--timebase", "--split-every", "--pretty", "--write-log", "--pipe", "--shared-memory",
                       "--version"):
            self.assertIn(option + " ", text)
        self.assertIn("--resolution and --record-fps go together", text)

    def test_version_names_the_release(self):
        result = feed("--version")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.decode().startswith(f"zorvane-feed {VERSION}"), result.stdout)


class BadArguments(unittest.TestCase):
    # Each case: the arguments, and the lines expected on stderr, one per bad argument.
    CASES = [
        (["--fps", "abc"], ["--fps: expected a positive number, got 'abc'"]),
        (["--fps=0"], ["--fps: expected a positive number, got '0'"]),
        (["--size=3"], ["--size: expected WxH as the encoder takes it: both even, 2 to 1920, the shorter side at "
                        "most 1080, got '3'"]),
        # Sizes the encoder would end on, refused before it sees them.
        (["--size=641x360"], ["--size: expected WxH as the encoder takes it"]),
        (["--size", "640x361"], ["--size: expected WxH as the encoder takes it"]),
        (["--size=1922x1080"], ["--size: expected WxH as the encoder takes it"]),
        (["--size=1440x1440"], ["--size: expected WxH as the encoder takes it"]),
        (["--size=0x0"], ["--size: expected WxH as the encoder takes it"]),
        (["--frames", "-1"], ["--frames: expected a whole number, 0 or more, got '-1'"]),
        (["--seconds=1s"], ["--seconds: expected a number of seconds, 0 or more, got '1s'"]),
        (["--record-at=-2"], ["--record-at: expected a number of seconds, 0 or more, got '-2'"]),
        (["--record-fps", "thirty"], ["--record-fps: expected a whole number of frames per second, got 'thirty'"]),
        (["--bogus"], ["unknown option --bogus"]),
        (["stray"], ["unexpected argument stray"]),
        (["--fps"], ["--fps"]),
        (["--stdout", "--", "--port", "1"], ["--stdout"]),
        (["--stdout", "--shared-memory"], ["--shared-memory: the pool is shared with an encoder"]),
        (["--pipe", "--shared-memory"], ["--pipe: the pixels go either through the pipe or through --shared-memory"]),
        # Refused before an encoder starts, not after the frames ran.
        (["--record=x.mp4", "--resolution=640x360"], ["--resolution: needs --record-fps"]),
        (["--split-every=1"], ["--split-every: needs --record"]),
        (["--record=/tmp/x.mp4", "--split-every=0"], ["--split-every: expected a number of seconds above 0, got '0'"]),
        (["--record=/tmp/x.mp4", "--split-every", "-1"], ["--split-every: expected a number of seconds above 0"]),
        (["--split-every=soon"], ["--split-every: expected a number of seconds above 0", "--split-every: needs"]),
        # Several at once: every one is named, not only the first.
        (["--size", "0x5", "--bogus", "--fps=-3", "--record-for=x"],
         ["--size: expected", "unknown option --bogus", "--fps: expected", "--record-for: expected"]),
    ]

    def test_each_bad_argument_gets_its_own_message(self):
        for arguments, expected in self.CASES:
            with self.subTest(arguments=arguments):
                result = feed(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                # One line per bad argument and nothing else: no usage dump,
                # a pointer to --help at the end of the last.
                self.assertTrue(all(line.startswith("zorvane-feed: ") for line in lines), lines)
                self.assertEqual(len(lines), len(expected), lines)
                texts = [line[len("zorvane-feed: "):] for line in lines]
                for start in expected:
                    self.assertEqual(sum(text.startswith(start) for text in texts), 1, (start, texts))
                self.assertTrue(lines[-1].endswith(" (see --help)"), lines)


class AcceptedSizes(unittest.TestCase):
    def test_every_size_the_encoder_takes_is_let_through(self):
        for size in ("2x2", "1920x1080", "1080x1920", "1080x1080", "640x360"):
            with self.subTest(size=size):
                result = feed("--stdout", "--frames=0", "--size", size)
                self.assertEqual(result.returncode, 0, result.stderr)


class ExitStatus(unittest.TestCase):
    """A run that did not do what it was asked ends with 1, however the encoder ended."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="feed-test-")
        self.addCleanup(self.dir.cleanup)
        os.environ["ZORV_VIDEO_TOKEN"] = "feed-test-token-0123456789"

    def run_feed(self, *arguments):
        return subprocess.run([FEED, "--encoder", ENCODER, "--as-fast-as-possible", *arguments],
                              capture_output=True, timeout=120)

    def test_inputs_and_takes(self):
        not_a_video = os.path.join(self.dir.name, "notes.mp4")
        with open(not_a_video, "w") as notes:
            notes.write("a shopping list, not a video\n")
        take = os.path.join(self.dir.name, "take.mp4")
        # (name, arguments, status, part of a line on stderr)
        cases = [
            ("missing input", ["--stdout", "--input", os.path.join(self.dir.name, "missing.mp4")], 1,
             "cannot read --input"),
            ("missing input, with an encoder", ["--input", os.path.join(self.dir.name, "missing.mp4")], 1,
             "cannot read --input"),
            ("input that is not a video", ["--stdout", "--input", not_a_video], 1, "could not decode"),
            # A failed take says why, in the encoder's words.
            ("take into a missing folder", ["--frames=10", "--size=640x360", "--record",
                                            os.path.join(self.dir.name, "no", "such", "folder", "take.mp4")], 1,
             "the take failed: recording writer creation failed (-2)"),
            ("take onto an existing file", ["--frames=10", "--size=640x360", "--record", not_a_video], 1,
             "the take failed: invalid or existing recording destination"),
            ("take saved", ["--frames=30", "--size=640x360", "--record", take, "--resolution=640x360",
                            "--record-fps=30"], 0, "encoder exit status 0"),
            # Full-size frames through the pool, more of them than it has slots.
            ("take saved through shared memory", ["--shared-memory", "--frames=40", "--size=1920x1080",
                                                  "--record", take + ".pool.mp4"], 0, "encoder exit status 0"),
            ("take saved through the pipe", ["--pipe", "--frames=40", "--size=1920x1080",
                                             "--record", take + ".pipe.mp4"], 0, "encoder exit status 0"),
        ]
        for name, arguments, status, said in cases:
            with self.subTest(name):
                result = self.run_feed(*arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr.decode())
        self.assertTrue(os.path.exists(take))
        with open(not_a_video) as notes:
            self.assertEqual(notes.read(), "a shopping list, not a video\n")
        self.assertTrue(os.path.exists(take + ".pool.mp4"))
        self.assertTrue(os.path.exists(take + ".pipe.mp4"))


class SplitTakes(unittest.TestCase):
    def test_a_take_split_every_second_gives_files_that_play_and_hold_every_frame(self):
        with tempfile.TemporaryDirectory(prefix="feed-split-test-") as folder:
            take = os.path.join(folder, "take.mp4")
            environment = dict(os.environ, ZORV_VIDEO_TOKEN="feed-split-test-token-0123")
            # 30 fps into 640x360 takes at 30: the pacing keeps every frame.
            result = subprocess.run([FEED, "--encoder", ENCODER, "--size=320x240", "--fps=30", "--seconds=3.5",
                                     "--record", take, "--resolution=640x360", "--record-fps=30",
                                     "--split-every", "1"], capture_output=True, timeout=120, env=environment)
            said = result.stderr.decode()
            self.assertEqual(result.returncode, 0, said)
            written = int(said.split("zorvane-feed: wrote ")[1].split()[0])
            self.assertEqual(written, 105)
            events = [json.loads(line) for line in result.stdout.decode().splitlines()]
            finals = {}
            for event in events:
                if event["type"] == "recording" and event["state"] in ("saved", "failed"):
                    finals.setdefault(event["id"], event)
            paths = [take] + [os.path.join(folder, f"take-{part}.mp4") for part in (2, 3, 4)]
            self.assertEqual(sorted(final["path"] for final in finals.values()), sorted(paths), finals)
            self.assertTrue(all(final["state"] == "saved" for final in finals.values()), finals)
            dropped_raw = [event for event in events if event["type"] == "stats"][-1]["dropped_raw"]
            self.assertEqual(sum(final["frames"] + final["throttled"] + final["replaced"] + final["dropped"]
                                 for final in finals.values()) + dropped_raw, written, finals)
            for final in finals.values():
                with self.subTest(path=final["path"]):
                    probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-count_frames",
                                            "-show_streams", "file:" + final["path"]],
                                           capture_output=True, text=True, timeout=60)
                    self.assertEqual(probe.returncode, 0, probe.stderr)
                    stream = json.loads(probe.stdout)["streams"][0]
                    self.assertEqual(stream["codec_name"], "h264")
                    self.assertEqual(int(stream["nb_read_frames"]), final["frames"])
                    self.assertGreater(final["frames"], 0)

    def test_one_failed_part_fails_the_run_and_the_others_are_saved(self):
        with tempfile.TemporaryDirectory(prefix="feed-split-test-") as folder:
            take = os.path.join(folder, "take.mp4")
            with open(os.path.join(folder, "take-2.mp4"), "w") as taken:
                taken.write("not ours\n")
            environment = dict(os.environ, ZORV_VIDEO_TOKEN="feed-split-test-token-0123")
            result = subprocess.run([FEED, "--encoder", ENCODER, "--size=320x240", "--fps=30", "--seconds=2.5",
                                     "--record", take, "--split-every=1"], capture_output=True, timeout=120,
                                    env=environment)
            said = result.stderr.decode()
            self.assertEqual(result.returncode, 1, said)
            self.assertIn("encoder exit status 0", said)
            self.assertIn("the take failed: invalid or existing recording destination", said)
            finals = {}
            for line in result.stdout.decode().splitlines():
                event = json.loads(line)
                if event["type"] == "recording" and event["state"] in ("saved", "failed"):
                    finals.setdefault(event["path"], event["state"])
            self.assertEqual(finals, {take: "saved", os.path.join(folder, "take-2.mp4"): "failed",
                                      os.path.join(folder, "take-3.mp4"): "saved"})
            with open(os.path.join(folder, "take-2.mp4")) as taken:
                self.assertEqual(taken.read(), "not ours\n")


class RefusedConfiguration(unittest.TestCase):
    """What the encoder would refuse is named: before it starts where the
    feeder can tell, else in the encoder's own line on standard error."""

    def test_each_refusal_names_what_is_wrong_and_never_the_token(self):
        # (token, encoder arguments, part of a line on stderr, whether an encoder started)
        cases = [
            (None, [], "ZORV_VIDEO_TOKEN is not set: it must be 16 to 128 of A-Z a-z 0-9 _ -", False),
            ("secret", [], "ZORV_VIDEO_TOKEN must be 16 to 128 of A-Z a-z 0-9 _ -, not 6 bytes long", False),
            ("a secret with spaces in it", [], "its byte 2 of 26 is outside that set", False),
            ("feed-refusal-token-0123456789", ["--port", "70000"], "--port must be a whole number from 0 to 65535",
             False),
            ("feed-refusal-token-0123456789", ["--bogus", "1"], "zorvane-encoder: unknown option --bogus", True),
            ("feed-refusal-token-0123456789", ["--preview-width", "7"], "zorvane-encoder: --preview-width must be",
             True),
        ]
        for token, arguments, said, started in cases:
            with self.subTest(token=token, arguments=arguments):
                environment = {key: value for key, value in os.environ.items() if key != "ZORV_VIDEO_TOKEN"}
                if token is not None:
                    environment["ZORV_VIDEO_TOKEN"] = token
                result = subprocess.run([FEED, "--encoder", ENCODER, "--frames=5", "--size=64x64", "--", *arguments],
                                        capture_output=True, timeout=120, env=environment)
                text = result.stderr.decode()
                self.assertEqual(result.returncode, 1, text)
                self.assertIn(said, text)
                self.assertEqual("encoder exit status" in text, started, text)
                if token is not None:
                    self.assertNotIn(token, text)


# Started in the encoder's place: writes its pid, then says nothing and
# reads nothing for far longer than any wait of the feeder's.
SILENT_ENCODER = r'''#!/usr/bin/env python3
import os, sys, time
with open(os.environ["FEED_TEST_PID"], "w") as file:
    file.write(str(os.getpid()))
time.sleep(600)
'''


class SilentEncoder(unittest.TestCase):
    def test_an_encoder_that_never_says_ready_is_killed_once_the_ready_wait_has_passed(self):
        with tempfile.TemporaryDirectory(prefix="feed-silent-test-") as folder:
            encoder = os.path.join(folder, "encoder")
            with open(encoder, "w", encoding="ascii") as file:
                file.write(SILENT_ENCODER)
            os.chmod(encoder, 0o755)
            pid_file = os.path.join(folder, "pid")
            environment = dict(os.environ, ZORV_VIDEO_TOKEN="feed-silent-test-token-0123", FEED_TEST_PID=pid_file)
            result = subprocess.run([FEED, "--encoder", encoder, "--frames=10", "--size=64x64"],
                                    capture_output=True, timeout=120, env=environment)
            said = result.stderr.decode()
            # Killed, not asked to stop once its input closed and then again.
            self.assertIn("the encoder did not become ready in 10 s, killing it", said)
            self.assertIn("encoder exit status 137", said)
            self.assertNotIn("did not exit, sending", said)
            self.assertEqual(result.returncode, 137, said)
            with open(pid_file) as file:
                pid = int(file.read())
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)


# Started in the encoder's place: notes its arguments, keeps a copy of every
# byte of its input and hands it on to the real encoder, with the pool's
# descriptors when it was given them.
RECORDING_ENCODER = r'''#!/usr/bin/env python3
import os, subprocess, sys
arguments = sys.argv[1:]
with open(os.environ["FEED_TEST_ARGUMENTS"], "w", encoding="utf-8") as file:
    file.write("\n".join(arguments))
fds = [int(arguments[i + 1]) for i, name in enumerate(arguments[:-1]) if name in ("--frame-pool-fd", "--release-fd")]
child = subprocess.Popen([os.environ["FEED_TEST_ENCODER"], *arguments], stdin=subprocess.PIPE, pass_fds=fds,
                         bufsize=0)
with open(os.environ["FEED_TEST_RECORDS"], "wb") as records:
    while chunk := os.read(0, 1 << 20):
        records.write(chunk)
        view = memoryview(chunk)
        while view:
            view = view[child.stdin.write(view):]
child.stdin.close()
sys.exit(child.wait())
'''


class Roads(unittest.TestCase):
    """The pixels go through a shared frame pool unless --pipe asks for the
    pipe; --shared-memory asks for what is the default."""

    FRAMES, WIDTH, HEIGHT = 12, 640, 360

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="feed-roads-test-")
        self.addCleanup(self.dir.cleanup)
        self.wrapper = os.path.join(self.dir.name, "encoder")
        with open(self.wrapper, "w", encoding="ascii") as file:
            file.write(RECORDING_ENCODER)
        os.chmod(self.wrapper, 0o755)

    def run_feed(self, *arguments):
        """The feeder's result, the arguments its encoder got and the records it wrote."""
        names = {name: os.path.join(self.dir.name, name) for name in ("arguments", "records")}
        environment = dict(os.environ, ZORV_VIDEO_TOKEN="feed-roads-test-token-0123", FEED_TEST_ENCODER=ENCODER,
                           FEED_TEST_ARGUMENTS=names["arguments"], FEED_TEST_RECORDS=names["records"])
        result = subprocess.run([FEED, "--encoder", self.wrapper, "--as-fast-as-possible",
                                 f"--frames={self.FRAMES}", f"--size={self.WIDTH}x{self.HEIGHT}", *arguments],
                                capture_output=True, timeout=120, env=environment)
        with open(names["arguments"], encoding="utf-8") as file:
            given = file.read().split("\n")
        with open(names["records"], "rb") as file:
            written = records(file.read())
        return result, given, written

    def test_each_option_takes_its_road(self):
        pixels = self.WIDTH * self.HEIGHT * 4
        # (arguments, through the pool)
        for arguments, pooled in (([], True), (["--shared-memory"], True), (["--pipe"], False)):
            with self.subTest(arguments=arguments):
                result, given, written = self.run_feed(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                said = result.stderr.decode()
                self.assertIn("frames through the shared frame pool" if pooled else "frames through the pipe", said)
                self.assertNotIn("no shared frame pool", said)
                self.assertEqual(("--frame-pool-fd" in given, "--release-fd" in given), (pooled, pooled))
                frames = [r for r in written if r[:2] != (0, 0)]
                self.assertEqual([r[:3] for r in frames],
                                 [(self.WIDTH, self.HEIGHT, i) for i in range(1, self.FRAMES + 1)])
                if pooled:  # an announcement of a slot each, no pixels
                    self.assertTrue(all(len(r[3]) == 10 and r[3][:4] == b"ZSLT" for r in frames), frames[:2])
                else:
                    self.assertTrue(all(len(r[3]) == pixels for r in frames))


class OptionForms(unittest.TestCase):
    def stream(self, *arguments):
        result = feed("--stdout", "--as-fast-as-possible", *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return records(result.stdout)

    def test_equals_and_spaced_values_read_the_same(self):
        spaced = self.stream("--frames", "3", "--size", "6x4")
        joined = self.stream("--frames=3", "--size=6x4")
        self.assertEqual([r[:3] for r in spaced], [(6, 4, 1), (6, 4, 2), (6, 4, 3)])
        self.assertEqual([r[:3] for r in joined], [r[:3] for r in spaced])
        self.assertTrue(all(len(r[3]) == 6 * 4 * 4 for r in joined))

    def test_a_later_value_replaces_an_earlier_one(self):
        self.assertEqual(len(self.stream("--frames=5", "--frames=2", "--size=2x2")), 2)

    def test_take_options_reach_the_start_command(self):
        stream = self.stream("--frames=1", "--size=2x2", "--record=/tmp/feed-test.mp4", "--resolution=640x360",
                             "--record-fps=30", "--timebase")
        width, height, frame_id, payload = stream[0]
        self.assertEqual((width, height, frame_id), (0, 0, 0))
        command = json.loads(payload)
        self.assertEqual((command["type"], command["path"], command["resolution"], command["target_fps"]),
                         ("record_start", "/tmp/feed-test.mp4", "640x360", 30))
        self.assertIsInstance(command["started_at"], float)

    def test_a_split_stops_one_take_and_starts_the_next_at_one_instant_with_no_frame_between(self):
        stream = self.stream("--frames=70", "--size=2x2", "--fps=30", "--record=/tmp/feed-test.mp4",
                             "--resolution=640x360", "--record-fps=30", "--split-every=1")
        commands = [(index, json.loads(r[3])) for index, r in enumerate(stream) if r[:3] == (0, 0, 0)]
        frames = [r[2] for r in stream if r[:3] != (0, 0, 0)]
        self.assertEqual(frames, list(range(1, 71)))
        # The first start before frame 1, a split before frames 31 and 61.
        self.assertEqual([index for index, _ in commands], [0, 31, 32, 63, 64])
        starts = [command for _, command in commands if command["type"] == "record_start"]
        stops = [command for _, command in commands if command["type"] == "record_stop"]
        self.assertEqual([c["path"] for c in starts], ["/tmp/feed-test.mp4", "/tmp/feed-test-2.mp4",
                                                       "/tmp/feed-test-3.mp4"])
        self.assertTrue(all((c["resolution"], c["target_fps"]) == ("640x360", 30) for c in starts), starts)
        self.assertNotIn("started_at", starts[0])
        self.assertEqual(len({c["id"] for c in starts}), 3)
        for stop, previous, following in zip(stops, starts, starts[1:]):
            self.assertEqual(stop["id"], previous["id"])
            self.assertEqual(stop["stopped_at"], following["started_at"])

    def test_only_one_take_option_is_passed_on_for_the_encoder_to_judge(self):
        stream = self.stream("--frames=1", "--size=2x2", "--record=/tmp/feed-test.mp4", "--record-fps=30")
        command = json.loads(stream[0][3])
        self.assertEqual(command["target_fps"], 30)
        self.assertNotIn("resolution", command)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
