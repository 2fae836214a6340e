"""The encoder as a child process: frames and commands in, events out."""

from __future__ import annotations

import array
import contextlib
import errno
import fcntl
import os
import secrets
import signal
import stat
import string
import subprocess
import sys
import termios
import threading
import time
import uuid
from typing import IO, Any, Iterator, Mapping, Optional, Sequence, Union

from zorvane.events import ErrorEvent, Event, EventReader, Ready, RecordingStatus, Stats
from zorvane.frame_pool import DEFAULT_SLOTS, FramePool, make_pool
from zorvane.records import bytes_view, check_frame_size, command_record, frame_header, frame_view

# Anything with the buffer protocol: bytes, bytearray, memoryview, array,
# mmap, a numpy array or a view of one.
Buffer = Any
PathLike = Union[str, "os.PathLike[str]"]

# Multi-megabyte frames cost fewer wake-ups through a 1 MiB pipe than through
# the default 64 KiB.
PIPE_BYTES = 1 << 20
# How far ahead of now split_take puts the split when it is not given one:
# enough that a frame written just before it is captured before it, within
# the 0.05 s ahead that the encoder accepts.
SPLIT_LEAD = 0.02
TOKEN_ALPHABET = string.ascii_letters + string.digits
# writev takes at most this many buffers at once (a top-down frame is a
# buffer per row).
# os.splice is new in Python 3.10.
_splice: Any = getattr(os, "splice", None)
IOV_MAX = os.sysconf("SC_IOV_MAX") if "SC_IOV_MAX" in os.sysconf_names else 1024


class EncoderError(RuntimeError):
    """The encoder did not start, or ended when it should not have."""


class InvalidConfiguration(EncoderError, ValueError):
    """What the encoder was to be started with, it would refuse; said
    before it starts where that shows from here, otherwise in the encoder's
    own line on its standard error."""


TOKEN_RULE = "16 to 128 of A-Z a-z 0-9 _ -"
_TOKEN_CHARACTERS = frozenset(string.ascii_letters + string.digits + "_-")


def configuration_problem(token: str, arguments: Sequence[str]) -> Optional[str]:
    """What the encoder would refuse in a token and its arguments that shows
    from here, in its words, never repeating the token; None when nothing."""
    if not 16 <= len(token) <= 128:
        return f"ZORV_VIDEO_TOKEN must be {TOKEN_RULE}, not {len(token)} characters long"
    for index, character in enumerate(token):
        if character not in _TOKEN_CHARACTERS:
            return f"ZORV_VIDEO_TOKEN must be {TOKEN_RULE}: its character {index + 1} of {len(token)} is outside that set"
    for name, value in zip(arguments[::2], arguments[1::2]):
        if name == "--port" and not (value.isascii() and value.isdigit() and len(value) <= 5 and int(value) <= 65535):
            return f"--port must be a whole number from 0 to 65535, not {value!r}"
    return None


def _start_command(take_id: str, path: PathLike, resolution: Optional[str], target_fps: Optional[int],
                   started_at: Optional[float]) -> dict[str, Any]:
    command: dict[str, Any] = {"type": "record_start", "id": take_id, "path": os.fspath(path)}
    if resolution is not None:
        command["resolution"] = resolution
    if target_fps is not None:
        command["target_fps"] = target_fps
    if started_at is not None:
        command["started_at"] = started_at
    return command


class _ErrorLines:
    """The encoder's standard error, passed on to ours line by line as it
    comes, its last line kept: that is where it says what it refused."""

    def __init__(self, pipe: IO[bytes]) -> None:
        self._pipe = pipe
        self.last = ""
        self._thread = threading.Thread(target=self._run, name="zorvane-encoder-stderr", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        with self._pipe:
            for line in self._pipe:
                self.last = line.decode("utf-8", "replace").rstrip("\n")
                try:
                    target = getattr(sys.stderr, "buffer", None)
                    if target is not None:
                        target.write(line)
                        target.flush()
                    else:
                        sys.stderr.write(line.decode("utf-8", "replace"))
                except (OSError, ValueError):
                    pass  # our own standard error is gone; the line is still kept

    def join(self, timeout: float) -> None:
        self._thread.join(timeout)


class EncoderEnded(EncoderError):
    """The encoder stopped reading its input: it ended, or its input was
    closed here (close_input). `event` is the "error" event it ended with,
    when it said one; the message carries its reason."""

    def __init__(self, message: str, event: Optional[ErrorEvent] = None, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.event = event
        self.status = status


class TakeRefused(EncoderError):
    """The encoder refused a record_start; `status` is its refusal (state
    "failed", the reason in "error"), which is that take's only status."""

    def __init__(self, status: RecordingStatus) -> None:
        super().__init__(f"record_start refused: {status.get('error')}")
        self.status = status


def random_token() -> str:
    return "".join(secrets.choice(TOKEN_ALPHABET) for _ in range(32))


def write_all(fd: int, parts: Sequence[Buffer]) -> int:
    """Writes every byte of the buffers, in order, through writev; returns how many."""
    views = [view for view in map(bytes_view, parts) if len(view)]
    total = sum(len(view) for view in views)
    while views:
        written = os.writev(fd, views[:IOV_MAX])
        while views and written >= len(views[0]):
            written -= len(views[0])
            views.pop(0)
        if views and written:
            views[0] = views[0][written:]
    return total


def frame_parts(pixels: Buffer, width: int, height: int, top_down: bool = False) -> list[memoryview]:
    """The payload of a frame as byte views in the order the encoder reads
    them, bottom row first; no copy where the buffer allows.

    `pixels` holds width x height RGBA pixels, rows in order from the bottom
    (or from the top with `top_down`), in any buffer: a flat one, or one
    with a row per item of its first dimension, as a numpy array of shape
    (height, width, 4) has. A numpy image flipped with [::-1] is such a
    view too, with a negative stride."""
    flat, top_down = frame_view(pixels, width, height, top_down)
    if not top_down:
        return [flat]
    row_bytes = width * 4
    return [flat[row * row_bytes:(row + 1) * row_bytes] for row in range(height - 1, -1, -1)]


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

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._page: Optional[int] = None
        self._written = 0        # bytes written into the pipe so far
        self._header_end: Optional[int] = None  # where the last spliced header ended in that count
        try:
            if _splice is None or not _is_pipe(fd):
                return
            self._page = os.memfd_create("zorvane-frame-header", getattr(os, "MFD_CLOEXEC", 0))
            os.ftruncate(self._page, 4096)
        except OSError:
            self._page = None

    def close(self) -> None:
        if self._page is not None:
            os.close(self._page)
            self._page = None

    def write(self, header: bytes, pixels: Union[Buffer, Sequence[memoryview]]) -> None:
        """One record: `header` then `pixels` (a buffer, or a list of byte
        views as frame_parts gives), every byte, in order."""
        parts = [bytes_view(part) for part in pixels] if isinstance(pixels, list) else [bytes_view(pixels)]
        size = sum(len(part) for part in parts)
        if self._page is None or size < self.SPLICE_FROM or not self._header_left():
            self.write_bytes(header, *parts)
            return
        os.pwrite(self._page, header, 0)
        try:
            spliced = _splice(self._page, self.fd, len(header), offset_src=0)
        except OSError as error:
            if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                raise
            self.close()  # this pipe takes no splice: writev from now on
            spliced = 0
        if spliced:
            self._written += spliced
            self._header_end = self._written
        self.write_bytes(memoryview(header)[spliced:], *parts)

    def write_bytes(self, *parts: Buffer) -> None:
        """Anything else into the same pipe (commands), counted with the frames."""
        self._written += write_all(self.fd, parts)

    def _header_left(self) -> bool:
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


def _release(view: memoryview) -> None:
    """Lets go of a view handed out, unless something made from it (a numpy
    array, say) still holds it: that one must not be written afterwards."""
    try:
        view.release()
    except BufferError:
        pass


def _is_pipe(fd: int) -> bool:
    return stat.S_ISFIFO(os.fstat(fd).st_mode)


class Encoder:
    """Starts zorvane-encoder with a token of its own (or the one given) and
    a shared frame pool, and waits for its "ready" event.

    Events are read on a thread all the time (the encoder drops lines its
    parent does not read); `events()` iterates them. A context manager: on
    leaving, the input is closed and the encoder waited for (it finishes a
    running take first)."""

    def __init__(self, path: PathLike = "zorvane-encoder", token: Optional[str] = None,
                 arguments: Sequence[str] = (), env: Optional[Mapping[str, str]] = None,
                 stderr: Union[None, int, IO[Any]] = None, ready_timeout: float = 10,
                 shared_memory: bool = True, pool_slots: int = DEFAULT_SLOTS, slot_wait: float = 10) -> None:
        """write_frame copies each frame into a slot of a shared frame pool
        of `pool_slots` slots, which the encoder reads in place, and
        announces it on the pipe; it waits up to `slot_wait` seconds for a
        slot when the encoder holds them all (then SlotTimeout). The pixels
        go through the pipe instead with `shared_memory=False`, or when no
        pool can be made on this system: a SharedMemoryUnavailable warning
        then says why, and `pool` is None.

        A token (given, or made here) or a "--port" in `arguments` the
        encoder would refuse raises InvalidConfiguration before anything
        starts; the token is never repeated. The encoder's standard error
        comes on to sys.stderr line by line, unless `stderr` says where it
        goes instead; when it refuses its configuration, InvalidConfiguration
        carries its line that names the option or variable."""
        if token is not None and not isinstance(token, str):
            raise TypeError("token must be a str")
        self.token = token or random_token()
        problem = configuration_problem(self.token, [os.fspath(a) for a in arguments])
        if problem:
            raise InvalidConfiguration(f"the encoder would refuse its configuration: {problem}")
        environment = dict(os.environ if env is None else env)
        environment["ZORV_VIDEO_TOKEN"] = self.token
        self.pool: Optional[FramePool] = make_pool(shared_memory, pool_slots)
        self._slot_wait = slot_wait
        self._pipe_frame: Optional[bytearray] = None  # frame_buffer's on the pipe, kept for the next frame
        command = [os.fspath(path), *arguments, *(self.pool.arguments if self.pool else [])]
        try:
            # Left to us, its standard error comes through a pipe of ours and
            # on to our own, so that what it refused can be said here too.
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE if stderr is None else stderr,
                                            env=environment, pass_fds=self.pool.fds if self.pool else ())
        except BaseException:
            if self.pool:
                self.pool.close()
            raise
        finally:
            if self.pool:
                self.pool.close_descriptors()  # the child has its own
        assert self.process.stdin is not None and self.process.stdout is not None
        self._stdin: IO[bytes] = self.process.stdin
        self._stdout: IO[bytes] = self.process.stdout
        try:
            fcntl.fcntl(self._stdin.fileno(), fcntl.F_SETPIPE_SZ, PIPE_BYTES)  # type: ignore[attr-defined]
        except (AttributeError, OSError):
            pass  # a hint; the default size works too
        self._input = FrameWriter(self._stdin.fileno())
        self._errors = _ErrorLines(self.process.stderr) if stderr is None and self.process.stderr else None
        self.reader = EventReader(self._stdout)
        first = self.reader.wait_for(lambda e: isinstance(e, (Ready, ErrorEvent)), ready_timeout)
        if not isinstance(first, Ready):
            reason = first.message if isinstance(first, ErrorEvent) else "no ready event"
            refused = isinstance(first, ErrorEvent) and first.message == "invalid helper configuration"
            if refused:
                # It exits at once, its line on standard error written first.
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.process.wait(5)
            self.kill()
            said = self._last_error_line()
            if said:
                reason += f" ({said})"
            raise (InvalidConfiguration if refused else EncoderError)(f"the encoder did not start: {reason}")
        self.ready: Ready = first
        self.port: int = first.port
        self._take_starts: dict[str, int] = {}

    # -- input ---------------------------------------------------------------

    @property
    def shared_memory(self) -> bool:
        """Whether the frames go through the shared frame pool (else the pipe)."""
        return self.pool is not None

    def write_frame(self, frame_id: int, width: int, height: int, pixels: Buffer, top_down: bool = False) -> None:
        """One frame of width x height RGBA pixels, bottom row first, or top
        row first with `top_down` (as most image libraries hold them): bytes
        or any buffer, a numpy array or view of one included (see
        frame_parts). The frame is copied once, straight into a free slot of
        the pool, its rows reordered on the way; through the pipe the rows
        are reordered as they are written, not copied."""
        check_frame_size(width, height)
        header = frame_header(width, height, frame_id)
        self._check_open()
        with self._sending():
            if self.pool:
                slot = self.pool.acquire(self._slot_wait)
                self.pool.put(slot, pixels, width, height, top_down)
                self._input.write_bytes(self.pool.announce(slot, width, height, frame_id))
                return
            self._input.write(header, frame_parts(pixels, width, height, top_down))

    @contextlib.contextmanager
    def frame_buffer(self, frame_id: int, width: int, height: int) -> Iterator[memoryview]:
        """A writable view of width x height x 4 bytes to render one frame
        into, bottom row first; the frame goes to the encoder when the block
        ends, and not at all if it raises. With the pool the view is a free
        slot itself, so the frame costs no copy here; through the pipe it is
        a buffer of this object's. The view is released when the block ends;
        anything made from it (a numpy array) must not be written after that.

            with encoder.frame_buffer(frame_id, width, height) as pixels:
                render(pixels)
        """
        check_frame_size(width, height)
        header = frame_header(width, height, frame_id)
        size = width * height * 4
        self._check_open()
        if self.pool:
            slot = self.pool.acquire(self._slot_wait)
            whole = self.pool.slot(slot)
            if size > len(whole):
                whole.release()
                raise ValueError(f"a {width}x{height} frame is larger than a slot")
            view = whole[:size]
            whole.release()
            try:
                yield view
            finally:
                _release(view)
            self._check_open()
            with self._sending():
                self._input.write_bytes(self.pool.announce(slot, width, height, frame_id))
            return
        if self._pipe_frame is None or len(self._pipe_frame) < size:
            self._pipe_frame = bytearray(size)
        view = memoryview(self._pipe_frame)[:size]
        try:
            yield view
            self._check_open()
            with self._sending():
                self._input.write(header, view)
        finally:
            _release(view)

    def send_command(self, command: Mapping[str, Any]) -> None:
        record = command_record(command)
        self._check_open()
        with self._sending():
            self._input.write_bytes(record)

    def write(self, data: Buffer) -> None:
        """Raw bytes into the record stream."""
        self._check_open()
        with self._sending():
            self._input.write_bytes(data)

    def _check_open(self) -> None:
        if self._stdin.closed:
            raise EncoderEnded("the encoder's input is closed (close_input): nothing more can be sent")

    @contextlib.contextmanager
    def _sending(self) -> Iterator[None]:
        """A write into an encoder that has ended raises EncoderEnded with
        its reason, not the bare BrokenPipeError of the pipe."""
        try:
            yield
        except BrokenPipeError as error:
            raise self._ended() from error

    def _ended(self) -> EncoderEnded:
        # Its "error" line, if any, was written before it exited; its
        # output ends once it has.
        said = self.reader.wait_for(lambda e: isinstance(e, ErrorEvent), 5)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(5)
        status = self.process.returncode
        if isinstance(said, ErrorEvent):
            return EncoderEnded(f"the encoder ended: {said.message}", said, status)
        return EncoderEnded(f"the encoder ended (exit status {status})" if status is not None
                            else "the encoder stopped reading its input", None, status)

    def close_input(self) -> None:
        """The end of input: the encoder finishes a running take and exits.
        Anything sent afterwards raises EncoderEnded."""
        self._input.close()
        if not self._stdin.closed:
            try:
                self._stdin.close()
            except OSError:
                pass

    # -- events --------------------------------------------------------------

    def events(self, from_start: bool = False, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they arrive (from the first one with `from_start`),
        until the encoder's output ends or none came for `timeout` s."""
        return self.reader.follow(0 if from_start else len(self.reader), timeout)

    def last_stats(self) -> Optional[Stats]:
        found = self.reader.last(lambda e: isinstance(e, Stats))
        return found if isinstance(found, Stats) else None

    # -- takes ---------------------------------------------------------------

    def start_take(self, path: PathLike, resolution: Optional[str] = None, target_fps: Optional[int] = None,
                   started_at: Optional[float] = None, take_id: Optional[str] = None,
                   timeout: float = 10) -> RecordingStatus:
        """Sends record_start and returns the take's "starting" status.

        `path` goes to the encoder as given: it must be absolute (the
        encoder refuses anything else rather than guess a folder). A
        refusal raises TakeRefused, which carries it; it is that take's only
        status."""
        take_id = take_id or str(uuid.uuid4())
        command = _start_command(take_id, path, resolution, target_fps, started_at)
        start = self._expect_take(take_id)
        self.send_command(command)
        return self._starting(take_id, start, timeout)

    def split_take(self, stopping_id: str, path: PathLike, *, resolution: Optional[str] = None,
                   target_fps: Optional[int] = None, at: Optional[float] = None, take_id: Optional[str] = None,
                   timeout: float = 10) -> RecordingStatus:
        """Ends the take `stopping_id` and starts the next one at the same
        instant, and returns the new take's "starting" status, as start_take
        does.

        The instant `at` (time.monotonic() seconds) is the old take's
        stopped_at and the new one's started_at: the frames captured before
        it stay in the old take, those from it on go to the new one, whose
        movie begins there. Left out, it is a little ahead of now
        (SPLIT_LEAD), so that every frame already written is captured before
        it and none falls between the two. The stop and the start go in one
        write, so that no frame can come between them.

        The old take finishes on its own; wait_final(stopping_id) gives its
        "saved" or "failed". A refused start raises TakeRefused, as start_take
        does, but the old take has been stopped all the same."""
        take_id = take_id or str(uuid.uuid4())
        instant = time.monotonic() + SPLIT_LEAD if at is None else at
        stop = command_record({"type": "record_stop", "id": stopping_id, "stopped_at": instant})
        start = command_record(_start_command(take_id, path, resolution, target_fps, instant))
        mark = self._expect_take(take_id)
        self.write(stop + start)
        return self._starting(take_id, mark, timeout)

    def _expect_take(self, take_id: str) -> int:
        """Where the take's answer will be looked for: the events from now on."""
        start = len(self.reader)
        self._take_starts[take_id] = start
        return start

    def _starting(self, take_id: str, start: int, timeout: float) -> RecordingStatus:
        answer = self.reader.wait_for(lambda e: isinstance(e, RecordingStatus) and e.get("id") == take_id
                                      and not e.repeated and (e.refusal or e.get("state") == "starting"),
                                      timeout, start)
        if not isinstance(answer, RecordingStatus):
            raise EncoderError(f"no answer to record_start of {take_id}")
        if answer.refusal:
            raise TakeRefused(answer)
        return answer

    def stop_take(self, take_id: str, stopped_at: Optional[float] = None, timeout: float = 15) -> RecordingStatus:
        """Sends record_stop and returns the take's final status ("saved" or
        "failed"), once: its repeats are not returned again."""
        command: dict[str, Any] = {"type": "record_stop", "id": take_id}
        if stopped_at is not None:
            command["stopped_at"] = stopped_at
        self.send_command(command)
        return self.wait_final(take_id, timeout)

    def wait_final(self, take_id: str, timeout: float = 15) -> RecordingStatus:
        """The final status of a take started here, whenever it came."""
        start = self._take_starts.get(take_id, 0)
        final = self.reader.wait_for(lambda e: isinstance(e, RecordingStatus) and e.get("id") == take_id
                                     and e.final and not e.repeated, timeout, start)
        if not isinstance(final, RecordingStatus):
            raise EncoderError(f"no final status of take {take_id}")
        return final

    # -- the process ---------------------------------------------------------

    def wait(self, timeout: float = 15) -> Optional[int]:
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
            self._stdout.close()
            if self.process.returncode is not None:
                self._release_pool()

    def terminate(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.close_input()
        self.reader.join(5)
        self._stdout.close()
        self._release_pool()

    def _last_error_line(self) -> str:
        """The last line the encoder wrote on its standard error, once it
        closed it, without its "zorvane-encoder: "; "" when it said nothing
        or its standard error is not ours to read."""
        if self._errors is None:
            return ""
        self._errors.join(5)
        line = self._errors.last
        prefix = "zorvane-encoder: "
        return line[len(prefix):] if line.startswith(prefix) else line

    def _release_pool(self) -> None:
        """The pool's memory, once the encoder is gone; its counts stay
        readable (announced), its slots and counters do not."""
        if self.pool is not None:
            try:
                self.pool.close()
            except BufferError:
                pass  # a slot view is still held: the mappings go with it

    def __enter__(self) -> Encoder:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close_input()
        self.wait()
