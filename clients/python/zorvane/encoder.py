"""The encoder as a child process: frames and commands in, events out."""

import array
import errno
import fcntl
import os
import secrets
import signal
import stat
import string
import subprocess
import termios
import time
import uuid

from zorvane.events import ErrorEvent, EventReader, Ready, RecordingStatus
from zorvane.records import command_record, frame_header

# Multi-megabyte frames cost fewer wake-ups through a 1 MiB pipe than through
# the default 64 KiB.
PIPE_BYTES = 1 << 20
TOKEN_ALPHABET = string.ascii_letters + string.digits


class EncoderError(RuntimeError):
    """The encoder did not start, or ended when it should not have."""


class TakeRefused(EncoderError):
    def __init__(self, status):
        super().__init__(f"record_start refused: {status.get('error')}")
        self.status = status


def random_token():
    return "".join(secrets.choice(TOKEN_ALPHABET) for _ in range(32))


def write_all(fd, parts):
    """Writes every byte of the buffers, in order, through writev; returns how many."""
    views = [memoryview(part).cast("B") for part in parts]
    total = sum(len(view) for view in views)
    while views:
        written = os.writev(fd, views)
        while views and written >= len(views[0]):
            written -= len(views[0])
            views.pop(0)
        if views and written:
            views[0] = views[0][written:]
    return total


class FrameWriter:
    """Writes frame records into a pipe with the pixels on page boundaries.

    A pipe packs what is written into pages, so written together the 16-byte
    header would put every pixel 16 bytes past where the page holding it
    begins, and both the copy into the pipe and the encoder's copy out of it
    run unaligned: on the machines measured that doubled the writer's CPU and
    cut what the pipe carries by a third. The header is therefore spliced in
    from a page of its own, which the pipe does not fill up further, so the
    pixels that follow start a fresh page.

    The pipe holds that page, not a copy, so it is written again only once the
    header before has left the pipe; otherwise, on anything but a pipe, and
    for small frames, the record goes through writev."""

    # Below this the saving is smaller than the extra system calls.
    SPLICE_FROM = 1 << 16

    def __init__(self, fd):
        self.fd = fd
        self._page = None
        self._written = 0        # bytes written into the pipe so far
        self._header_end = None  # where the last spliced header ended in that count
        try:
            if not hasattr(os, "splice") or not _is_pipe(fd):
                return
            self._page = os.memfd_create("zorvane-frame-header", getattr(os, "MFD_CLOEXEC", 0))
            os.ftruncate(self._page, 4096)
        except OSError:
            self._page = None

    def close(self):
        if self._page is not None:
            os.close(self._page)
            self._page = None

    def write(self, header, pixels):
        """One record: `header` then `pixels`, every byte, in order."""
        pixels = memoryview(pixels).cast("B")
        if self._page is None or len(pixels) < self.SPLICE_FROM or not self._header_left():
            self.write_bytes(header, pixels)
            return
        os.pwrite(self._page, header, 0)
        try:
            spliced = os.splice(self._page, self.fd, len(header), offset_src=0)
        except OSError as error:
            if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                raise
            self.close()  # this pipe takes no splice: writev from now on
            spliced = 0
        if spliced:
            self._written += spliced
            self._header_end = self._written
        self.write_bytes(memoryview(header)[spliced:], pixels)

    def write_bytes(self, *parts):
        """Anything else into the same pipe (commands), counted with the frames."""
        self._written += write_all(self.fd, parts)

    def _header_left(self):
        """Whether the header page may be written again: the pipe now holds
        fewer bytes than were written after the last spliced header."""
        if self._header_end is None:
            return True
        try:
            unread = array.array("i", [0])
            fcntl.ioctl(self.fd, termios.FIONREAD, unread, True)
        except OSError:
            return False
        return unread[0] <= self._written - self._header_end


def _is_pipe(fd):
    return stat.S_ISFIFO(os.fstat(fd).st_mode)


class Encoder:
    """Starts zorvane-encoder with a token of its own (or the one given) and
    waits for its "ready" event.

    Events are read on a thread all the time (the encoder drops lines its
    parent does not read); `events()` iterates them. A context manager: on
    leaving, the input is closed and the encoder waited for (it finishes a
    running take first)."""

    def __init__(self, path="zorvane-encoder", token=None, arguments=(), env=None, stderr=None, ready_timeout=10):
        self.token = token or random_token()
        environment = dict(os.environ if env is None else env)
        environment["ZORV_VIDEO_TOKEN"] = self.token
        self.process = subprocess.Popen([path, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=stderr, env=environment)
        try:
            fcntl.fcntl(self.process.stdin.fileno(), fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        except (AttributeError, OSError):
            pass  # a hint; the default size works too
        self._input = FrameWriter(self.process.stdin.fileno())
        self.reader = EventReader(self.process.stdout)
        first = self.reader.wait_for(lambda e: isinstance(e, (Ready, ErrorEvent)), ready_timeout)
        if not isinstance(first, Ready):
            reason = first.message if isinstance(first, ErrorEvent) else "no ready event"
            self.kill()
            raise EncoderError(f"the encoder did not start: {reason}")
        self.ready = first
        self.port = first.port
        self._take_starts = {}

    # -- input ---------------------------------------------------------------

    def write_frame(self, frame_id, width, height, pixels):
        """One frame: `pixels` is width x height RGBA, bottom row first, as
        bytes or any buffer (a numpy array, a memoryview, an mmap)."""
        view = memoryview(pixels).cast("B")
        if len(view) != width * height * 4:
            raise ValueError(f"{width}x{height} RGBA is {width * height * 4} bytes, not {len(view)}")
        self._input.write(frame_header(width, height, frame_id), view)

    def send_command(self, command):
        self._input.write_bytes(command_record(command))

    def write(self, data):
        """Raw bytes into the record stream."""
        self._input.write_bytes(data)

    def close_input(self):
        """The end of input: the encoder finishes a running take and exits."""
        self._input.close()
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except OSError:
                pass

    # -- events --------------------------------------------------------------

    def events(self, from_start=False, timeout=None):
        """The events as they arrive (from the first one with `from_start`),
        until the encoder's output ends or none came for `timeout` s."""
        return self.reader.follow(0 if from_start else len(self.reader), timeout)

    def last_stats(self):
        return self.reader.last(lambda e: e.get("type") == "stats")

    # -- takes ---------------------------------------------------------------

    def start_take(self, path, resolution=None, target_fps=None, started_at=None, take_id=None, timeout=10):
        """Sends record_start and returns the encoder's answer: the take's
        "starting" status, or the refusal (state "failed", `refusal` true),
        which is then that take's final status."""
        take_id = take_id or str(uuid.uuid4())
        command = {"type": "record_start", "id": take_id, "path": os.path.abspath(path)}
        if resolution is not None:
            command["resolution"] = resolution
        if target_fps is not None:
            command["target_fps"] = target_fps
        if started_at is not None:
            command["started_at"] = started_at
        start = len(self.reader)
        self._take_starts[take_id] = start
        self.send_command(command)
        answer = self.reader.wait_for(lambda e: isinstance(e, RecordingStatus) and e.get("id") == take_id
                                      and not e.repeated and (e.refusal or e.get("state") == "starting"),
                                      timeout, start)
        if answer is None:
            raise EncoderError(f"no answer to record_start of {take_id}")
        return answer

    def stop_take(self, take_id, stopped_at=None, timeout=15):
        """Sends record_stop and returns the take's final status ("saved" or
        "failed"), once: its repeats are not returned again."""
        command = {"type": "record_stop", "id": take_id}
        if stopped_at is not None:
            command["stopped_at"] = stopped_at
        self.send_command(command)
        return self.wait_final(take_id, timeout)

    def wait_final(self, take_id, timeout=15):
        """The final status of a take started here, whenever it came."""
        start = self._take_starts.get(take_id, 0)
        final = self.reader.wait_for(lambda e: isinstance(e, RecordingStatus) and e.get("id") == take_id
                                     and e.final and not e.repeated, timeout, start)
        if final is None:
            raise EncoderError(f"no final status of take {take_id}")
        return final

    # -- the process ---------------------------------------------------------

    def wait(self, timeout=15):
        """The exit status; after `timeout` s the encoder is asked to stop
        (SIGTERM), then killed."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGTERM)
            try:
                return self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.kill()
                return self.process.returncode
        finally:
            self.reader.join(5)
            self.process.stdout.close()

    def terminate(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.close_input()
        self.reader.join(5)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close_input()
        self.wait()
        return False
