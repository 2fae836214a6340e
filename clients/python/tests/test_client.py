#!/usr/bin/env python3
"""The Python client against the real encoder (ZORVANE_ENCODER)."""

import array
import ctypes
import errno
import io
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
import unittest
import unittest.mock
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
# The installed copy when the install test runs these, else the source tree.
if not os.environ.get("ZORVANE_CLIENT_INSTALLED"):
    sys.path.insert(0, os.path.join(HERE, ".."))

import zorvane  # noqa: E402

try:
    import numpy
except ImportError:  # optional: the client itself never needs it
    numpy = None

ENCODER = os.path.abspath(os.environ["ZORVANE_ENCODER"])
SCHEMAS = os.environ.get("ZORVANE_SCHEMA_DIR")
WIDTH, HEIGHT = 320, 180


def frame(index):
    """A frame that changes from one to the next, as bytes."""
    row = bytes((index * 7 + x) & 0xFF for x in range(WIDTH * 4))
    return row * HEIGHT


def schema_validator(name):
    if not SCHEMAS:
        return None
    import jsonschema
    with open(os.path.join(SCHEMAS, name), encoding="utf-8") as file:
        return jsonschema.Draft202012Validator(json.load(file))


class Take(unittest.TestCase):
    """Takes with the frames on the default road, the shared frame pool."""
    ARGUMENTS = {}
    SHARED_MEMORY = True  # the road the frames are to take

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="zorvane-client-")
        self.addCleanup(self.directory.cleanup)
        self.encoder = zorvane.Encoder(ENCODER, **self.ARGUMENTS)
        self.addCleanup(self.encoder.kill)
        self.assertEqual(self.encoder.shared_memory, self.SHARED_MEMORY)
        self.commands = []
        send = self.encoder.send_command
        self.encoder.send_command = lambda command: (self.commands.append(command), send(command))

    def feed(self, count, fps=30, first=1):
        buffers = [bytes, bytearray, memoryview, lambda data: array.array("B", data)]
        origin = time.monotonic()
        for index in range(count):
            delay = origin + index / fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            # Any buffer will do: bytes, bytearray, memoryview, array.
            self.encoder.write_frame(first + index, WIDTH, HEIGHT, buffers[index % len(buffers)](frame(index)))

    def test_a_take_is_saved_and_its_final_status_returned_once(self):
        movie = os.path.join(self.directory.name, "take.mp4")
        with zorvane.StreamClient(self.encoder.port, self.encoder.token) as client:
            self.assertIsInstance(self.encoder.reader.wait_for(lambda e: isinstance(e, zorvane.Stats)
                                                               and e["clients"] == 1, 5), zorvane.Stats)
            starting = self.encoder.start_take(movie, resolution="640x360", target_fps=30)
            self.assertIsInstance(starting, zorvane.RecordingStatus)
            self.assertEqual((starting.state, starting.path, starting["target_fps"]), ("starting", movie, 30))
            packets = []
            # The client must acknowledge while the frames go in, or the
            # encoder drops it after half a second.
            receiver = threading.Thread(target=lambda: packets.extend(client.packets(timeout=2)))
            receiver.start()
            self.feed(45)
            final = self.encoder.stop_take(starting.id)
            receiver.join(10)  # ends 2 s after the last packet

            self.assertEqual(packets[0].type, zorvane.CONFIGURATION)
            width, height, sps, pps = packets[0].configuration
            self.assertEqual((width, height), (320, 180))
            self.assertEqual((sps[0] & 0x1F, pps[0] & 0x1F), (7, 8))
            self.assertTrue(packets[1].keyframe)
            self.assertIsNone(packets[1].configuration)
            self.assertTrue(any(unit[0] & 0x1F == 5 for unit in packets[1].nal_units()))

        self.assertEqual(final.state, "saved", final)
        self.assertEqual((final.path, final.error), (movie, ""))
        self.assertGreater(final.frames, 10)
        self.assertGreater(final.duration, 0.5)
        probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "file:" + movie],
                               capture_output=True, text=True, timeout=60)
        stream = json.loads(probe.stdout)["streams"][0]
        self.assertEqual((stream["codec_name"], stream["width"], stream["height"]), ("h264", 640, 360))

        # The encoder repeats the final status with every stats line; the
        # client marks the copies and never hands them out as news.
        repeat = self.encoder.reader.wait_for(lambda e: isinstance(e, zorvane.RecordingStatus) and e.repeated, 3)
        self.assertIsNotNone(repeat)
        self.assertEqual(dict(repeat), dict(final))
        self.assertIs(self.encoder.wait_final(starting.id), final)
        news = [e for e in self.encoder.reader.items
                if isinstance(e, zorvane.RecordingStatus) and e.final and not e.repeated]
        self.assertEqual(news, [final])

        self.encoder.close_input()
        self.assertEqual(self.encoder.wait(), 0)
        self.check_against_schemas()

    def check_against_schemas(self):
        events = schema_validator("event.schema.json")
        commands = schema_validator("command.schema.json")
        if not events:
            return
        for event in self.encoder.reader.items:
            self.assertEqual(list(events.iter_errors(dict(event))), [], event)
        for command in self.commands:
            self.assertEqual(list(commands.iter_errors(command)), [], command)

    def test_a_refused_start_raises_with_its_refusal(self):
        movie = os.path.join(self.directory.name, "take.mp4")
        cases = [
            # path, resolution, the encoder's reason
            (movie, "640x360", "recording resolution or target frame rate is invalid"),  # target_fps missing
            (movie[:-len(".mp4")] + ".MP4", None, "recording destination or state is invalid"),
            # Relative: sent as given, and refused as any client's would be,
            # not resolved against wherever this process happens to run.
            ("take.mp4", None, "recording destination or state is invalid"),
        ]
        for path, resolution, reason in cases:
            with self.subTest(path=path):
                with self.assertRaises(zorvane.TakeRefused) as raised:
                    self.encoder.start_take(path, resolution=resolution)
                refusal = raised.exception.status
                self.assertTrue(refusal.refusal and refusal.final)
                self.assertEqual((refusal.path, refusal.error), (path, reason))
        self.assertEqual(self.commands[-1]["path"], "take.mp4")
        self.assertFalse(os.path.exists(os.path.join(os.getcwd(), "take.mp4")))

    def test_top_down_frames_are_upright_in_the_take(self):
        """A picture bright on top, dark below, given top row first, is bright
        on top in the take as ffmpeg decodes it."""
        movie = os.path.join(self.directory.name, "upright.mp4")
        top = bytes([250, 250, 250, 255]) * (WIDTH * HEIGHT // 2)
        bottom = bytes([5, 5, 5, 255]) * (WIDTH * HEIGHT // 2)
        top_down = top + bottom
        if numpy is not None:
            # Stored bottom row first and handed over flipped: a view with
            # a negative stride, top row first.
            pixels = numpy.frombuffer(bottom + top, dtype=numpy.uint8).reshape(HEIGHT, WIDTH, 4)[::-1]
        else:
            pixels = memoryview(top_down)
        starting = self.encoder.start_take(movie, resolution="640x360", target_fps=30)
        origin = time.monotonic()
        for index in range(20):
            time.sleep(max(0.0, origin + index / 30 - time.monotonic()))
            self.encoder.write_frame(index + 1, WIDTH, HEIGHT, pixels, top_down=True)
        final = self.encoder.stop_take(starting.id)
        self.assertEqual(final.state, "saved", final)
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", "file:" + movie, "-frames:v", "1", "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-"], capture_output=True, timeout=60)
        luma = decoded.stdout
        self.assertEqual(len(luma), 640 * 360, decoded.stderr)
        upper, lower = luma[:640 * 360 // 4], luma[-640 * 360 // 4:]
        self.assertGreater(sum(upper) / len(upper), 200)
        self.assertLess(sum(lower) / len(lower), 50)

    def test_a_take_stopped_before_any_frame_fails(self):
        movie = os.path.join(self.directory.name, "take.mp4")
        starting = self.encoder.start_take(movie)
        final = self.encoder.stop_take(starting.id)
        self.assertEqual((final.state, final.error), ("failed", "no camera frames were received for recording"))
        self.assertFalse(os.path.exists(movie))
        self.check_against_schemas()


    def test_a_frame_rendered_into_its_buffer_is_the_take_s_picture(self):
        """frame_buffer: bright on top, dark below, rendered bottom row first
        into the view given; a block that raises sends no frame."""
        movie = os.path.join(self.directory.name, "rendered.mp4")
        half = WIDTH * HEIGHT * 2
        starting = self.encoder.start_take(movie, resolution="640x360", target_fps=30)
        with self.assertRaises(KeyError):
            with self.encoder.frame_buffer(1, WIDTH, HEIGHT) as pixels:
                raise KeyError("the renderer failed")
        with self.assertRaises(ValueError):
            pixels[0]  # released with its block
        origin = time.monotonic()
        held = None
        for index in range(20):
            time.sleep(max(0.0, origin + index / 30 - time.monotonic()))
            with self.encoder.frame_buffer(index + 1, WIDTH, HEIGHT) as pixels:
                self.assertEqual(len(pixels), half * 2)
                pixels[:half] = bytes([5, 5, 5, 255]) * (half // 4)       # bottom rows
                pixels[half:] = bytes([250, 250, 250, 255]) * (half // 4)  # top rows
                if index == 0:
                    # Made from the view and kept past the block, as a numpy
                    # array would be: the frame goes all the same.
                    held = (ctypes.c_char * 4).from_buffer(pixels)
        del held
        final = self.encoder.stop_take(starting.id)
        self.assertEqual(final.state, "saved", final)
        if self.encoder.pool:
            pool = self.encoder.pool
            self.assertEqual(sum(pool.announced(slot) for slot in range(pool.slots)), 20)
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", "file:" + movie, "-frames:v", "1", "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-"], capture_output=True, timeout=60)
        luma = decoded.stdout
        self.assertEqual(len(luma), 640 * 360, decoded.stderr)
        upper, lower = luma[:640 * 360 // 4], luma[-640 * 360 // 4:]
        self.assertGreater(sum(upper) / len(upper), 200)
        self.assertLess(sum(lower) / len(lower), 50)


class PipeTake(Take):
    """Every take above again, the pixels through the pipe as asked:
    write_frame is the same call, the movie the same."""
    ARGUMENTS = {"shared_memory": False}
    SHARED_MEMORY = False


def probe_movie(path):
    """ffprobe's count of a movie's pictures, its stream's length and the
    time its first picture is shown."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-count_frames", "-show_streams",
                            "-show_entries", "frame=pts_time", "file:" + path],
                           capture_output=True, text=True, timeout=60)
    info = json.loads(probe.stdout or "{}")
    if probe.returncode != 0 or len(info.get("streams", [])) != 1:
        raise AssertionError(f"ffprobe cannot read {path}: {probe.stderr}")
    stream = info["streams"][0]
    shown = [float(f["pts_time"]) for f in info.get("frames", []) if "pts_time" in f]
    return int(stream["nb_read_frames"]), float(stream["duration"]), min(shown)


def command_records(data):
    """The JSON of each command record in `data`, which holds nothing else."""
    commands = []
    while data:
        length, width, height, frame_id = zorvane.HEADER.unpack_from(data)
        if (width, height, frame_id) != (0, 0, 0):
            raise AssertionError(f"not a command record: {data[:16].hex()}")
        commands.append(json.loads(data[16:16 + length]))
        data = data[16 + length:]
    return commands


class SplitTake(unittest.TestCase):
    """split_take: one take stopped and the next started at one instant,
    both commands in one write, so that the frames are shared out between
    them and none is lost at the split."""
    FPS = 30
    SPLIT_WIDTH, SPLIT_HEIGHT = 320, 240
    # Enough for each take's encoder to let its first pictures out.
    FRAMES_PER_TAKE = 48

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="zorvane-split-")
        self.addCleanup(self.directory.cleanup)
        self.encoder = zorvane.Encoder(ENCODER)
        self.addCleanup(self.encoder.kill)
        self.written = 0
        self.origin = None
        self.pixels = bytes(range(256)) * (self.SPLIT_WIDTH * self.SPLIT_HEIGHT * 4 // 256)

    def write_frames(self, count):
        """`count` more frames at the camera's steady pace, which runs on
        from the frames before, across the split."""
        if self.origin is None:
            self.origin, self.paced = time.monotonic(), 0
        for _ in range(count):
            time.sleep(max(0.0, self.origin + self.paced / self.FPS - time.monotonic()))
            self.paced += 1
            self.written += 1
            self.encoder.write_frame(self.written, self.SPLIT_WIDTH, self.SPLIT_HEIGHT,
                                     self.pixels[self.written % 256:] + self.pixels[:self.written % 256])

    def path(self, name):
        return os.path.join(self.directory.name, name)

    def test_a_split_shares_the_frames_out_and_both_movies_meet_at_its_instant(self):
        started_at = time.monotonic()
        # 640x360 at 30 from a 30 fps camera: the pacing keeps every frame.
        first = self.encoder.start_take(self.path("a.mp4"), resolution="640x360", target_fps=30,
                                        started_at=started_at)
        self.write_frames(self.FRAMES_PER_TAKE)
        writes = []
        writev = os.writev

        def recording_writev(fd, buffers):
            writes.append(b"".join(bytes(buffer) for buffer in buffers))
            return writev(fd, buffers)

        before = time.monotonic()
        with unittest.mock.patch("os.writev", recording_writev):
            second = self.encoder.split_take(first.id, self.path("b.mp4"), resolution="640x360", target_fps=30)
        after = time.monotonic()
        self.assertEqual((second.state, second.path), ("starting", self.path("b.mp4")))
        self.assertNotEqual(second.id, first.id)
        # Both commands in one write, the stop first, at one instant a
        # little ahead of the moment they were written.
        self.assertEqual(len(writes), 1, writes)
        stop, start = command_records(writes[0])
        split_at = stop["stopped_at"]
        self.assertEqual(stop, {"type": "record_stop", "id": first.id, "stopped_at": split_at})
        self.assertEqual(start, {"type": "record_start", "id": second.id, "path": self.path("b.mp4"),
                                 "resolution": "640x360", "target_fps": 30, "started_at": split_at})
        self.assertGreaterEqual(split_at, before + zorvane.encoder.SPLIT_LEAD)
        self.assertLessEqual(split_at, after + zorvane.encoder.SPLIT_LEAD)

        self.write_frames(self.FRAMES_PER_TAKE)
        stopped_at = time.monotonic()
        b_saved = self.encoder.stop_take(second.id, stopped_at=stopped_at)
        a_saved = self.encoder.wait_final(first.id)
        self.assertEqual(a_saved.state, "saved", a_saved)
        self.assertEqual(b_saved.state, "saved", b_saved)
        # The next statistics report counts every frame no take wanted.
        mark = len(self.encoder.reader)
        stats = self.encoder.reader.wait_for(lambda e: isinstance(e, zorvane.Stats), 5, mark)
        self.assertIsInstance(stats, zorvane.Stats)
        takes = sum(s.frames + s.throttled + s.replaced + s.dropped for s in (a_saved, b_saved))
        self.assertEqual(takes + stats.dropped_raw, self.written, (dict(a_saved), dict(b_saved), dict(stats)))

        # A ends at the split and B begins there, each within a frame.
        frame = 1 / self.FPS
        self.assertAlmostEqual(a_saved.duration, split_at - started_at, delta=frame)
        self.assertAlmostEqual(b_saved.duration, stopped_at - split_at, delta=frame)
        for saved in (a_saved, b_saved):
            with self.subTest(path=saved.path):
                pictures, duration, first_shown = probe_movie(saved.path)
                self.assertEqual(pictures, saved.frames)
                self.assertAlmostEqual(duration, saved.duration, delta=0.002)
                self.assertEqual(first_shown, 0.0)
        # Each take's statuses in their own order, though they came interleaved.
        for take in (first, second):
            # Only progress comes more than once as news; the copies of
            # the other lines are marked, though the two takes' interleave.
            states = []
            for event in self.encoder.reader.items:
                if isinstance(event, zorvane.RecordingStatus) and event.id == take.id and not event.repeated:
                    if not (states and states[-1] == event.state == "recording"):
                        states.append(event.state)
            self.assertEqual(states, ["starting", "recording", "finishing", "saved"], take.id)

    def test_a_refused_split_raises_with_the_encoders_reason(self):
        cases = [
            # what the split is given, the encoder's reason, whether the running take was stopped
            ({"resolution": "640x360"}, "recording resolution or target frame rate is invalid", True),
            ({"path": self.path("b.MP4")}, "recording destination or state is invalid", True),
            # A stop for another take is ignored: the running one goes on,
            # and a start beside it is refused.
            ({"stopping_id": str(uuid_of(7))}, "recording destination or state is invalid", False),
        ]
        for number, (given, reason, stopped) in enumerate(cases):
            with self.subTest(given=given):
                running = self.encoder.start_take(self.path(f"running-{number}.mp4"), resolution="640x360",
                                                  target_fps=30)
                self.origin = None
                self.write_frames(10)
                arguments = {"stopping_id": running.id, "path": self.path(f"next-{number}.mp4"), **given}
                with self.assertRaises(zorvane.TakeRefused) as raised:
                    self.encoder.split_take(arguments.pop("stopping_id"), arguments.pop("path"), **arguments)
                refusal = raised.exception.status
                self.assertTrue(refusal.refusal and refusal.final)
                self.assertEqual(refusal.error, reason)
                if not stopped:
                    # Still taking frames: the ones written now reach it.
                    self.write_frames(10)
                    self.encoder.send_command({"type": "record_stop", "id": running.id})
                final = self.encoder.wait_final(running.id)
                self.assertEqual(final.state, "saved", final)
                self.assertEqual(final.frames > 10, not stopped, final)


def uuid_of(number):
    return f"00000000-0000-4000-8000-{number:012d}"


def read_bytes_of(pid):
    """What a process has read with read(2) and its kin so far (its input pipe included)."""
    with open(f"/proc/{pid}/io", encoding="ascii") as io_file:
        return int(next(line.split()[1] for line in io_file if line.startswith("rchar:")))


class Roads(unittest.TestCase):
    """Which way the pixels go: the shared frame pool unless the pipe is
    asked for, or no pool can be made."""

    FRAMES = 12  # three times the pool's slots

    def run_frames(self, encoder):
        """FRAMES frames, each seen back on the stream before the next is
        written; what the encoder read meanwhile."""
        with zorvane.StreamClient(encoder.port, encoder.token) as client:
            self.assertIsNotNone(encoder.reader.wait_for(lambda e: isinstance(e, zorvane.Stats)
                                                         and e["clients"] == 1, 10))
            before = read_bytes_of(encoder.process.pid)
            back = []
            for index in range(self.FRAMES):
                encoder.write_frame(index + 1, WIDTH, HEIGHT, frame(index))
                packet = client.read_packet(timeout=20)
                while packet.configuration:
                    packet = client.read_packet(timeout=20)
                client.ack(packet.frame_id)
                back.append(packet.frame_id)
            read = read_bytes_of(encoder.process.pid) - before
        self.assertEqual(back, list(range(1, self.FRAMES + 1)))
        return read

    def test_the_pixels_go_through_the_pool_unless_the_pipe_is_asked_for(self):
        pixels = self.FRAMES * WIDTH * HEIGHT * 4
        for arguments, pooled in (({}, True), ({"shared_memory": True}, True), ({"shared_memory": False}, False)):
            with self.subTest(arguments=arguments), warnings.catch_warnings():
                warnings.simplefilter("error", zorvane.SharedMemoryUnavailable)
                with zorvane.Encoder(ENCODER, **arguments) as encoder:
                    self.assertEqual((encoder.shared_memory, encoder.pool is not None), (pooled, pooled))
                    read = self.run_frames(encoder)
                    if pooled:
                        pool = encoder.pool
                        self.assertEqual(sum(pool.announced(slot) for slot in range(pool.slots)), self.FRAMES)
                        deadline = time.monotonic() + 10
                        while (time.monotonic() < deadline
                               and any(pool.released(s) != pool.announced(s) for s in range(pool.slots))):
                            time.sleep(0.01)
                        self.assertEqual([pool.released(s) for s in range(pool.slots)],
                                         [pool.announced(s) for s in range(pool.slots)])
                        # The pipe carried announcements, not pixels.
                        self.assertLess(read, pixels // 20)
                    else:
                        self.assertGreaterEqual(read, pixels)
                    encoder.close_input()
                    self.assertEqual(encoder.wait(), 0)

    def test_when_no_pool_can_be_made_it_is_said_once_and_the_pipe_is_taken(self):
        def failing(error):
            def create(slots):
                raise error
            return create
        cases = [
            OSError(errno.ENOSYS, "Function not implemented"),          # no memfd_create
            OSError(errno.EINVAL, "Invalid argument"),                  # no sealing
            OSError(errno.ENOMEM, "Cannot allocate memory"),
            AttributeError("module 'os' has no attribute 'memfd_create'"),  # not Linux
        ]
        for error in cases:
            with self.subTest(error=error), warnings.catch_warnings(record=True) as said:
                warnings.simplefilter("always")
                self.assertIsNone(zorvane.frame_pool.make_pool(True, 4, create=failing(error)))
                self.assertEqual([type(w.message) for w in said], [zorvane.SharedMemoryUnavailable])
                self.assertIn(str(error), str(said[0].message))
                self.assertIn("the frames go through the pipe", str(said[0].message))

    def test_the_pool_is_made_only_when_asked_and_a_bad_slot_count_is_no_reason_for_the_pipe(self):
        attempts = []

        def create(slots):
            attempts.append(slots)
            return zorvane.FramePool(slots)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            self.assertIsNone(zorvane.frame_pool.make_pool(False, 4, create=create))
            self.assertEqual(attempts, [])
            pool = zorvane.frame_pool.make_pool(True, 2, create=create)
            self.assertEqual((pool.slots, attempts), (2, [2]))
            pool.close()
            for slots in (0, zorvane.frame_pool.MAXIMUM_SLOTS + 1):
                with self.assertRaises(ValueError):
                    zorvane.frame_pool.make_pool(True, slots, create=create)

    def test_an_encoder_without_memfds_warns_and_its_frames_take_the_pipe(self):
        failure = OSError(errno.ENOSYS, "Function not implemented")
        with warnings.catch_warnings(record=True) as said, \
                unittest.mock.patch("os.memfd_create", side_effect=failure):
            warnings.simplefilter("always")
            encoder = zorvane.Encoder(ENCODER)
        with encoder:
            self.assertEqual([type(w.message) for w in said], [zorvane.SharedMemoryUnavailable])
            self.assertIsNone(encoder.pool)
            self.assertGreaterEqual(self.run_frames(encoder), self.FRAMES * WIDTH * HEIGHT * 4)
            encoder.close_input()
            self.assertEqual(encoder.wait(), 0)


class FramePoolCopies(unittest.TestCase):
    """What writing a frame into the pool costs the writer besides the copy."""

    def test_every_slot_takes_a_whole_frame_without_a_page_fault(self):
        # A slot is 2025 pages; left to the first write, each was a fault,
        # and the first frame into every slot cost about ten copies' worth.
        pool = zorvane.FramePool()
        self.addCleanup(pool.close)
        frame = bytes([90]) * zorvane.frame_pool.SLOT_BYTES
        for slot in range(pool.slots):
            before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
            target = pool.slot(slot)
            target[:] = frame
            target.release()
            faults = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before
            self.assertLess(faults, 8, f"slot {slot}")

    def test_a_frame_goes_into_its_slot_without_a_buffer_on_the_way(self):
        """Rows from the top included: nothing of the frame's size, nor a
        view per row, is made between the caller's buffer and the slot."""
        width, height = 1920, 1080
        rows = [bytes([row % 251]) * width * 4 for row in range(height)]
        top_down = b"".join(rows)
        with zorvane.Encoder(ENCODER) as encoder:
            for index, flag in enumerate((False, True)):
                with self.subTest(top_down=flag):
                    tracemalloc.start()
                    try:
                        encoder.write_frame(index + 1, width, height, top_down, top_down=flag)
                        _, peak = tracemalloc.get_traced_memory()
                    finally:
                        tracemalloc.stop()
                    self.assertLess(peak, 64 << 10)
            pool = encoder.pool
            slot = pool.slot(1)
            self.assertTrue(slot[:len(top_down)] == b"".join(reversed(rows)), "the rows arrived changed")
            slot.release()
            encoder.close_input()
            self.assertEqual(encoder.wait(), 0)


class Events(unittest.TestCase):
    def test_events_are_typed_and_arrive_in_order(self):
        with zorvane.Encoder(ENCODER) as encoder:
            self.assertIsInstance(encoder.ready, zorvane.Ready)
            self.assertTrue(1 <= encoder.port <= 65535)
            kinds = []
            for event in encoder.events(from_start=True, timeout=3):
                kinds.append(type(event))
                if isinstance(event, zorvane.Stats):
                    self.assertIsInstance(event.encoded_frames, int)
                    if event.has_diagnostics:
                        break
            self.assertIn(zorvane.Ready, kinds)
            self.assertEqual(kinds[-1], zorvane.Stats)
            # A frame id of 0 breaks the record rules: a fatal error event.
            encoder.write(zorvane.HEADER.pack(16, 2, 2, 0) + bytes(16))
            error = encoder.reader.wait_for(lambda e: isinstance(e, zorvane.ErrorEvent), 5)
            self.assertEqual(error.message, "invalid raw frame header")
            self.assertEqual(encoder.wait(), 1)

    def test_a_bad_configuration_names_what_is_wrong_and_never_the_token(self):
        # (token, arguments, environment, part of the message, whether the encoder started)
        cases = [
            ("short-secret", [], {}, "ZORV_VIDEO_TOKEN must be 16 to 128 of A-Z a-z 0-9 _ -, not 12 characters long",
             False),
            ("a secret with spaces", [], {}, "its character 2 of 20 is outside that set", False),
            (None, ["--port", "70000"], {}, "--port must be a whole number from 0 to 65535, not '70000'", False),
            # What only the encoder can judge, in its own line from its standard error.
            (None, ["--bogus", "1"], {}, "invalid helper configuration (unknown option --bogus", True),
            (None, ["--preview-width", "7"], {}, "invalid helper configuration (--preview-width must be", True),
            (None, [], {"ZORV_PREVIEW_WIDTH": "320"},
             "(ZORV_PREVIEW_WIDTH is set without ZORV_PREVIEW_HEIGHT: the two go together)", True),
        ]
        for token, arguments, variables, said, started in cases:
            with self.subTest(arguments=arguments, variables=variables):
                with unittest.mock.patch("subprocess.Popen", wraps=subprocess.Popen) as popen, \
                        unittest.mock.patch("sys.stderr", io.TextIOWrapper(io.BytesIO())) as passed_on:
                    with self.assertRaises(zorvane.InvalidConfiguration) as raised:
                        zorvane.Encoder(ENCODER, token=token, arguments=arguments, env=dict(os.environ, **variables))
                message = str(raised.exception)
                self.assertIn(said, message)
                self.assertIsInstance(raised.exception, zorvane.EncoderError)
                self.assertIsInstance(raised.exception, ValueError)
                self.assertEqual(popen.called, started)
                if token:
                    self.assertNotIn(token, message)
                if started:  # its standard error is passed on, not swallowed
                    passed_on.flush()
                    self.assertIn(b"zorvane-encoder: ", passed_on.buffer.getvalue())

    def test_a_wrong_token_is_disconnected(self):
        with zorvane.Encoder(ENCODER) as encoder:
            with zorvane.StreamClient(encoder.port, "x" * 16) as client:
                with self.assertRaises(zorvane.StreamClosed):
                    client.read_packet(timeout=5)


class Edges(unittest.TestCase):
    """What a parent runs into when something has gone wrong: the client's
    own errors, with the encoder's reason, and nothing sent that would end it."""

    def test_a_write_after_the_encoder_ended_says_why_it_ended(self):
        for shared_memory in (True, False):
            with self.subTest(shared_memory=shared_memory):
                encoder = zorvane.Encoder(ENCODER, shared_memory=shared_memory)
                self.addCleanup(encoder.kill)
                encoder.write(zorvane.HEADER.pack(16, 2, 2, 0) + bytes(16))  # a frame id of 0: fatal
                self.assertEqual(encoder.process.wait(30), 1)
                with self.assertRaises(zorvane.EncoderEnded) as raised:
                    encoder.write_frame(1, WIDTH, HEIGHT, frame(1))
                self.assertEqual(str(raised.exception), "the encoder ended: invalid raw frame header")
                self.assertEqual(raised.exception.event.message, "invalid raw frame header")
                self.assertEqual(raised.exception.status, 1)
                with self.assertRaises(zorvane.EncoderEnded):
                    encoder.start_take("/tmp/never.mp4")

    def test_nothing_is_sent_after_close_input(self):
        with zorvane.Encoder(ENCODER) as encoder:
            encoder.close_input()
            for name, send in (("start_take", lambda: encoder.start_take("/tmp/never.mp4")),
                               ("write_frame", lambda: encoder.write_frame(1, WIDTH, HEIGHT, frame(1))),
                               ("write", lambda: encoder.write(b"x")),
                               ("frame_buffer", lambda: encoder.frame_buffer(1, WIDTH, HEIGHT).__enter__())):
                with self.subTest(name):
                    with self.assertRaises(zorvane.EncoderEnded) as raised:
                        send()
                    self.assertIn("input is closed", str(raised.exception))
            self.assertEqual(encoder.wait(), 0)

    def test_a_frame_the_encoder_would_end_on_is_refused_before_it_is_sent(self):
        sizes = [(3, 3), (0, 0), (640, 361), (1922, 1080), (1440, 1440), (1920, 1082), (2, 1922)]
        for shared_memory in (True, False):
            with self.subTest(shared_memory=shared_memory), zorvane.Encoder(ENCODER, shared_memory=shared_memory) as encoder:
                for width, height in sizes:
                    with self.assertRaises(ValueError):
                        encoder.write_frame(1, width, height, bytes(max(0, width * height * 4)))
                    with self.assertRaises(ValueError), encoder.frame_buffer(1, width, height):
                        pass
                # Still running, and taking frames: nothing of the above reached it.
                for index, (width, height) in enumerate([(2, 2), (1920, 1080), (1080, 1920)]):
                    encoder.write_frame(index + 1, width, height, bytes(width * height * 4))
                encoder.close_input()
                self.assertEqual(encoder.wait(), 0)
                self.assertFalse(any(isinstance(e, zorvane.ErrorEvent) for e in encoder.reader.items))

    def test_a_frame_pool_is_a_context_manager(self):
        with zorvane.FramePool(1) as pool:
            self.assertTrue(all(fd >= 0 for fd in pool.fds))
            pool.put(0, bytes(16), 2, 2)
        self.assertEqual(pool.fds, (-1, -1))
        with self.assertRaises(ValueError):
            pool.slot(0)  # the mapping is gone


class Paths(unittest.TestCase):
    def test_paths_decode_to_what_the_file_system_names(self):
        cases = [
            ("/tmp/café/take.mp4", "/tmp/café/take.mp4"),
            ("%2Ftmp/caf%E9/take.mp4", b"/tmp/caf\xe9/take.mp4"),
            ("%2Ftmp/100%25/a%20b%0A.mp4", b"/tmp/100%/a b\n.mp4"),
            ("", ""),
        ]
        for sent, decoded in cases:
            with self.subTest(sent):
                self.assertEqual(zorvane.decode_path(sent), decoded)

    def test_a_failed_status_gives_its_preserved_path_decoded(self):
        line = json.dumps({"type": "recording", "id": "a", "state": "failed", "path": "%2Fd/caf%E9/t.mp4",
                           "frames": 3, "dropped": 0, "duration": 0, "target_fps": 30, "recent_fps": 0,
                           "throttled": 0, "replaced": 0, "width": 640, "height": 360, "error": "x",
                           "preserved_path": "%2Fd/caf%E9/t.mp4.a.partial"})
        status = zorvane.parse_event(line)
        self.assertEqual(status.preserved_path, "%2Fd/caf%E9/t.mp4.a.partial")
        self.assertEqual(status.decoded_preserved_path, b"/d/caf\xe9/t.mp4.a.partial")
        self.assertEqual(status.decoded_path, b"/d/caf\xe9/t.mp4")
        self.assertEqual((status.target_fps, status.width, status.replaced), (30, 640, 0))
        saved = zorvane.parse_event(line.replace(', "preserved_path": "%2Fd/caf%E9/t.mp4.a.partial"', ""))
        self.assertIsNone(saved.preserved_path)
        self.assertIsNone(saved.decoded_preserved_path)


MYPY = "/usr/bin/python3"


@unittest.skipUnless(subprocess.run([MYPY, "-m", "mypy", "--version"], capture_output=True).returncode == 0,
                     "needs Debian's mypy")
class Types(unittest.TestCase):
    def test_every_field_of_an_event_has_its_type(self):
        program = """
import zorvane
def check(stats: zorvane.Stats, status: zorvane.RecordingStatus, pool: zorvane.FramePool) -> None:
    reveal_type(stats.encoded_frames)
    reveal_type(stats.encode_ms)
    reveal_type(stats.ack_rtt_ms)
    reveal_type(stats.record_encoder_failures)
    reveal_type(status.preserved_path)
    reveal_type(status.decoded_preserved_path)
    reveal_type(status.target_fps)
    stats.no_such_key
    with pool as same:
        reveal_type(same)
"""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "check.py")
            with open(path, "w", encoding="utf-8") as file:
                file.write(program)
            package = os.path.dirname(os.path.dirname(zorvane.__file__))
            result = subprocess.run([MYPY, "-m", "mypy", "--strict", "--no-incremental", path],
                                    capture_output=True, text=True, env=dict(os.environ, MYPYPATH=package),
                                    timeout=240)
        revealed = [line.split('Revealed type is "')[1].rstrip('"') for line in result.stdout.splitlines()
                    if "Revealed type is" in line]
        self.assertEqual(revealed, ["builtins.int", "builtins.float", "builtins.float", "builtins.int",
                                    "Union[builtins.str, None]", "Union[builtins.str, builtins.bytes, None]",
                                    "Union[builtins.int, None]", "zorvane.frame_pool.FramePool"], result.stdout)
        self.assertIn('"Stats" has no attribute "no_such_key"', result.stdout)


class FrameWriting(unittest.TestCase):
    """Records through FrameWriter arrive byte for byte as writev would send
    them, whichever way each goes."""

    @staticmethod
    def records(count, payload):
        height = max(1, payload // 4 // 1024)
        return [(zorvane.frame_header(payload // 4 // height, height, index + 1), bytes([index & 0xFF]) * payload)
                for index in range(count)]

    def check(self, payload, pipe_bytes, count, read_late):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        import fcntl
        fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, pipe_bytes)
        records = self.records(count, payload)
        received = bytearray()

        def read():
            while chunk := os.read(read_end, 1 << 16):
                received.extend(chunk)
        reader = threading.Thread(target=read)
        if not read_late:
            reader.start()
        writer = zorvane.FrameWriter(write_end)
        for index, (header, pixels) in enumerate(records):
            writer.write(header, pixels)
            if index == 0:
                writer.write_bytes(zorvane.command_record({"type": "record_stop"}))
        writer.close()
        os.close(write_end)
        if read_late:
            reader.start()
        reader.join(30)
        expected = bytearray(records[0][0] + records[0][1])
        expected += zorvane.command_record({"type": "record_stop"})
        for header, pixels in records[1:]:
            expected += header + pixels
        self.assertEqual(len(received), len(expected))
        self.assertTrue(received == expected, "the records arrived changed")

    def test_records_arrive_unchanged(self):
        cases = [
            # payload, pipe, records, reader starts after the last write
            (1000, 1 << 16, 20, False),      # small: writev
            (1 << 21, 1 << 16, 6, False),    # larger than the pipe: each header spliced
            (1 << 21, 1 << 20, 6, False),
            # Everything fits in the pipe before anything is read: a header
            # page still in the pipe must not be written again.
            (1 << 17, 1 << 20, 5, True),
        ]
        for payload, pipe_bytes, count, read_late in cases:
            with self.subTest(payload=payload, pipe=pipe_bytes, late=read_late):
                self.check(payload, pipe_bytes, count, read_late)

    def test_a_file_takes_plain_writes(self):
        with tempfile.TemporaryFile() as file:
            writer = zorvane.FrameWriter(file.fileno())
            for header, pixels in self.records(3, 1 << 17):
                writer.write(header, pixels)
            writer.close()
            file.seek(0)
            self.assertEqual(file.read(), b"".join(h + p for h, p in self.records(3, 1 << 17)))


class FrameLayouts(unittest.TestCase):
    """Every way of handing a frame over gives the same bytes on the wire:
    rows bottom first, as the encoder reads them."""

    WIDTH, HEIGHT = 3, 4

    def wire(self, pixels, top_down):
        return b"".join(bytes(part) for part in zorvane.frame_parts(pixels, self.WIDTH, self.HEIGHT, top_down))

    def slot(self, pixels, top_down):
        """What FramePool.put leaves at the start of a slot."""
        pool = self.pool
        pool.put(1, pixels, self.WIDTH, self.HEIGHT, top_down)
        view = pool.slot(1)
        try:
            return bytes(view[:self.WIDTH * self.HEIGHT * 4])
        finally:
            view.release()

    def setUp(self):
        self.pool = zorvane.FramePool(2)
        self.addCleanup(self.pool.close)

    def test_layouts(self):
        row_bytes = self.WIDTH * 4
        rows = [bytes([row * 16 + x for x in range(row_bytes)]) for row in range(self.HEIGHT)]
        bottom_up = b"".join(rows)            # what the encoder reads
        top_down = b"".join(reversed(rows))
        cases = [
            ("bytes", bottom_up, False),
            ("bytes from the top", top_down, True),
            ("bytearray from the top", bytearray(top_down), True),
            ("memoryview", memoryview(bottom_up), False),
            ("array of 32-bit pixels", array.array("I", bottom_up), False),
            ("array of 32-bit pixels from the top", array.array("I", top_down), True),
        ]
        if numpy is not None:
            image = numpy.frombuffer(top_down, dtype=numpy.uint8).reshape(self.HEIGHT, self.WIDTH, 4)
            cases += [
                ("numpy from the top", image, True),
                ("numpy flipped: bottom first, negative stride", image[::-1], False),
                ("numpy flipped twice, from the top", image[::-1][::-1], True),
                ("numpy with gaps (every other column of a wider one)",
                 numpy.repeat(image, 2, axis=1)[:, ::2], True),
                ("numpy 32-bit pixels from the top", image.view(numpy.uint32).reshape(self.HEIGHT, self.WIDTH), True),
            ]
        for name, pixels, is_top_down in cases:
            with self.subTest(name):
                self.assertEqual(self.wire(pixels, is_top_down), bottom_up)
                self.assertEqual(self.slot(pixels, is_top_down), bottom_up)

    def test_a_wrong_size_is_refused(self):
        for pixels in (bytes(12 * 4 - 1), bytes(12 * 4 + 4)):
            with self.subTest(size=len(pixels)):
                with self.assertRaises(ValueError):
                    zorvane.frame_parts(pixels, self.WIDTH, self.HEIGHT, True)
                with self.assertRaises(ValueError):
                    self.pool.put(0, pixels, self.WIDTH, self.HEIGHT, True)

    def test_a_tall_frame_goes_whole_through_a_pipe(self):
        """More rows than writev takes buffers at once."""
        width, height = 4, 3000
        top_down = b"".join(bytes([row % 251]) * width * 4 for row in range(height))
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        received = bytearray()
        reader = threading.Thread(target=lambda: [received.extend(chunk) for chunk in iter(
            lambda: os.read(read_end, 1 << 16), b"")])
        reader.start()
        writer = zorvane.FrameWriter(write_end)
        header = zorvane.frame_header(width, height, 1)
        writer.write(header, zorvane.frame_parts(top_down, width, height, True))
        writer.close()
        os.close(write_end)
        reader.join(30)
        rows = [top_down[row * width * 4:(row + 1) * width * 4] for row in range(height)]
        self.assertTrue(bytes(received) == header + b"".join(reversed(rows)))


class ReadmeExample(unittest.TestCase):
    def test_the_example_makes_a_paced_take_and_reads_its_stream(self):
        with open(os.path.join(HERE, "..", "README.md"), encoding="utf-8") as file:
            readme = file.read()
        code = readme.split("```python\n", 1)[1].split("```", 1)[0]
        with tempfile.TemporaryDirectory(prefix="zorvane-example-") as scratch:
            script = os.path.join(scratch, "example.py")
            with open(script, "w", encoding="utf-8") as file:
                file.write(code)
            movie = os.path.join(scratch, "take.mp4")
            environment = dict(os.environ)
            if not os.environ.get("ZORVANE_CLIENT_INSTALLED"):
                environment["PYTHONPATH"] = os.path.join(HERE, "..")
            run = subprocess.run([sys.executable, script, ENCODER, movie], capture_output=True, text=True,
                                 timeout=120, env=environment, cwd=scratch)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("saved: ", run.stdout)
            seen = int(run.stdout.split("the stream client saw ")[1].split()[0])
            self.assertGreater(seen, 30, run.stdout)
            probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams",
                                    "-count_frames", "file:" + movie], capture_output=True, text=True, timeout=60)
            info = json.loads(probe.stdout)
            # 90 frames offered at 30 fps: a take of about 3 s, its pace,
            # not the time the frames took to write (unpaced, the same
            # frames make a take of a few frames). A busy machine may drop
            # or the pacing leave out some, never most.
            frames = int(run.stdout.split("saved: ")[1].split()[0])
            self.assertEqual(int(info["streams"][0]["nb_read_frames"]), frames)
            self.assertGreater(frames, 45, run.stdout)
            self.assertAlmostEqual(float(info["format"]["duration"]), 3.0, delta=0.75)


class Peer:
    """A stream server on a loopback port of its own: `serve` gets the one
    connection it accepts and sends it what it likes through `send`, which
    counts the bytes that went out."""

    def __init__(self, test, serve):
        self.listener = socket.create_server(("127.0.0.1", 0))
        test.addCleanup(self.listener.close)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.done = threading.Event()  # the test has seen what it waited for
        self._thread = threading.Thread(target=self._run, args=(serve,), daemon=True)
        self._thread.start()
        test.addCleanup(self._thread.join, 30)
        test.addCleanup(self.done.set)

    def _run(self, serve):
        self.listener.settimeout(30)
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            try:
                serve(self, connection)
            except OSError:
                pass  # the client went away

    def send(self, connection, data):
        connection.sendall(data)
        self.sent += len(data)


def packet_header(length, type_=zorvane.FRAME, frame_id=1):
    return struct.pack(">IBQB", length, type_, frame_id, 0)


class HostilePeers(unittest.TestCase):
    """A server or a child that breaks the protocol costs the client no more
    memory than the protocol's largest packet or line, and no more time than
    the timeout it was given."""

    def test_a_packet_length_is_bounded_by_the_largest_packet(self):
        largest = 2097152  # docs/protocol.md: 10 + a frame's largest payload
        flood = 64 << 20
        cases = [
            # length announced, bytes sent after the header, the payload read (None: StreamClosed)
            ("the largest packet", largest, largest - 10, largest - 10),
            ("one byte longer", largest + 1, largest - 9, None),
            ("0xFFFFFFF0, then a flood", 0xFFFFFFF0, flood, None),
        ]
        for name, length, following, payload in cases:
            with self.subTest(name):
                def serve(peer, connection, length=length, following=following):
                    peer.send(connection, packet_header(length))
                    chunk = bytes(1 << 16)
                    for _ in range(following // len(chunk)):
                        if peer.done.is_set():
                            return
                        peer.send(connection, chunk)
                    peer.send(connection, bytes(following % len(chunk)))
                    peer.done.wait(30)
                peer = Peer(self, serve)
                with zorvane.StreamClient(peer.port, "t" * 16, auto_ack=False) as client:
                    if payload is not None:
                        self.assertEqual(len(client.read_packet(timeout=30).payload), payload)
                        continue
                    with self.assertRaises(zorvane.StreamClosed) as raised:
                        client.read_packet(timeout=10)
                    sent = peer.sent
                    peer.done.set()
                    self.assertIn(f"packet length of {length} is beyond the largest packet ({largest})",
                                  str(raised.exception))
                    # Refused on the length alone: the flood behind it was
                    # not waited for (the socket buffers hold a few MiB of it).
                    self.assertLess(sent, flood // 2)
                    with self.assertRaises(zorvane.StreamClosed):
                        client.read_packet(timeout=0)  # the framing stays lost

    def test_read_packet_gives_up_at_its_deadline_however_the_bytes_trickle(self):
        """A byte every 0.3 s against a 1 s timeout: the call ends when its
        time is up, not when the trickle of 48 bytes would (14 s), and what
        came stays for the next call."""
        packet = packet_header(10 + 34, frame_id=7) + bytes(range(34))
        hurry = threading.Event()

        def serve(peer, connection):
            for index in range(len(packet)):
                if hurry.is_set():
                    peer.send(connection, packet[index:])
                    break
                peer.send(connection, packet[index:index + 1])
                hurry.wait(0.3)
            peer.done.wait(30)
        peer = Peer(self, serve)
        with zorvane.StreamClient(peer.port, "t" * 16, auto_ack=False) as client:
            with self.assertRaises(socket.timeout):
                client.read_packet(timeout=1)
            sent = peer.sent
            hurry.set()
            self.assertLess(sent, len(packet) // 2, "the read waited for the trickle, not for its timeout")
            whole = client.read_packet(timeout=30)
            self.assertEqual((whole.frame_id, whole.payload), (7, bytes(range(34))))

    def test_connecting_and_the_hello_share_one_deadline_among_the_addresses(self):
        """A name with two addresses, the first of which never completes a
        connection: the time is up before the second is tried, as it would be
        for one address. Each address tried afresh would connect to the
        second after the timeout."""
        full = socket.socket()
        self.addCleanup(full.close)
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        # One connection fills a queue of 0: the next one's SYNs are dropped.
        filler = socket.create_connection(full.getsockname(), timeout=10)
        self.addCleanup(filler.close)
        open_ = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(open_.close)
        addresses = [(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", server.getsockname())
                     for server in (full, open_)]
        with unittest.mock.patch.object(socket, "getaddrinfo", lambda *arguments, **keywords: addresses):
            with self.assertRaises(socket.timeout):
                zorvane.StreamClient(0, "t" * 16, host="two-addresses.invalid", timeout=1)
        open_.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="connected to the second address after the timeout"):
            open_.accept()[0].close()

    def test_event_lines_are_bounded_by_the_longest_event_line(self):
        longest = 4096  # docs/protocol.md, the line feed included

        def stats_line(length):
            """A stats object of exactly `length` bytes."""
            empty = '{"pad":"","type":"stats"}'
            return '{"pad":"' + "x" * (length - len(empty)) + '","type":"stats"}'
        ready = b'{"port":5,"type":"ready"}\n'
        cases = [
            # what the child wrote, the kinds and line lengths read
            ("the longest line", stats_line(longest - 1).encode() + b"\n" + ready,
             [("stats", None), ("ready", None)]),
            # A whole JSON object, but longer than any event line.
            ("one byte longer", stats_line(longest).encode() + b"\n" + ready,
             [("unparsed", longest), ("ready", None)]),
            ("an unended line", b"y" * (1 << 20), [("unparsed", longest)]),
        ]
        for name, output, expected in cases:
            with self.subTest(name):
                reader = zorvane.EventReader(io.BytesIO(output))
                reader.join(30)
                self.assertTrue(reader.ended)
                self.assertEqual([(event.type, len(event["line"]) if event.type == "unparsed" else None)
                                  for event in reader.items], expected)

    def test_an_endless_line_from_the_child_is_not_buffered(self):
        """The "encoder" is a child that writes a line of 64 MiB, then its
        ready line: the client starts, having held no more than a small part
        of that line at any time."""
        line_bytes = 64 << 20
        child = ("import sys\n"
                 "out = sys.stdout.buffer\n"
                 f"for _ in range({line_bytes >> 16}):\n"
                 "    out.write(b'z' * 65536)\n"
                 "out.write(b'\\n{\"port\":5,\"type\":\"ready\"}\\n')\n"
                 "out.flush()\n"
                 "sys.stdin.buffer.read()\n")
        tracemalloc.start()
        try:
            with zorvane.Encoder(sys.executable, arguments=["-c", child], ready_timeout=60) as encoder:
                _, peak = tracemalloc.get_traced_memory()
                self.assertEqual(encoder.port, 5)
                first = encoder.reader.items[0]
                self.assertEqual((first.type, len(first["line"])), ("unparsed", 4096))
                self.assertEqual(first["line"], "z" * 4096)
        finally:
            tracemalloc.stop()
        self.assertLess(peak, line_bytes // 16, "the client held the line")


class Percentile(unittest.TestCase):
    def test_nearest_rank(self):
        cases = [([], 0.5, None), ([5], 0.99, 5), ([1, 2, 3, 4], 0.5, 2), ([4, 3, 2, 1], 0.75, 3),
                 (list(range(1, 101)), 0.99, 99), (list(range(1, 101)), 1.0, 100), ([1, 2], 0.0, 1)]
        for values, fraction, expected in cases:
            with self.subTest(values=values[:5], fraction=fraction):
                self.assertEqual(zorvane.percentile(values, fraction), expected)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
