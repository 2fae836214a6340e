"""The encoder's event lines as typed values.

Each event is a dict of exactly the keys the encoder wrote (so event["port"]
and event.get("port") work), of a class that names its kind and gives its
keys as attributes, with `received_at` (time.monotonic() when its line was
read) beside them.
"""

from __future__ import annotations

import json
import threading
import time
import urllib.parse
from typing import IO, Any, Callable, Dict, Iterator, Optional, Union


# The longest event line the encoder writes, its line feed included.
MAXIMUM_LINE_BYTES = 4096


class Event(Dict[str, Any]):
    """Any event line; also the class of a line of an unknown kind. A line
    that is not a JSON object becomes {"type": "unparsed", "line": text}, and
    so does one longer than MAXIMUM_LINE_BYTES, which is no event line
    whatever it holds: EventReader keeps its first MAXIMUM_LINE_BYTES bytes."""

    received_at: Optional[float] = None

    @property
    def type(self) -> Optional[str]:
        return self.get("type")


class Ready(Event):
    """Once, when the stream listener is bound."""

    @property
    def port(self) -> int:
        return int(self["port"])


class Stats(Event):
    """About once a second: the 8 base keys, or those and 19 diagnostic keys
    (docs/protocol.md, section 4.2). Each key is an attribute of its type; a
    diagnostic key read from a line without them raises AttributeError, as
    `has_diagnostics` tells beforehand."""

    @property
    def has_diagnostics(self) -> bool:
        return "credit_drops" in self

    def _number(self, key: str) -> Any:
        try:
            return self[key]
        except KeyError:
            raise AttributeError(key) from None

    @property
    def clients(self) -> int:
        return int(self._number("clients"))

    @property
    def pending_hello(self) -> int:
        return int(self._number("pending_hello"))

    @property
    def encoded_frames(self) -> int:
        return int(self._number("encoded_frames"))

    @property
    def dropped_raw(self) -> int:
        return int(self._number("dropped_raw"))

    @property
    def dropped_peers(self) -> int:
        return int(self._number("dropped_peers"))

    @property
    def encode_ms(self) -> float:
        return float(self._number("encode_ms"))

    @property
    def encode_inflight(self) -> int:
        return int(self._number("encode_inflight"))

    # The diagnostic keys.

    @property
    def credit_drops(self) -> int:
        return int(self._number("credit_drops"))

    @property
    def send_drops(self) -> int:
        return int(self._number("send_drops"))

    @property
    def resync_wait_drops(self) -> int:
        return int(self._number("resync_wait_drops"))

    @property
    def idr_resyncs(self) -> int:
        return int(self._number("idr_resyncs"))

    @property
    def ack_rtt_ms(self) -> float:
        return float(self._number("ack_rtt_ms"))

    @property
    def ack_oldest_ms(self) -> float:
        return float(self._number("ack_oldest_ms"))

    @property
    def ack_rtt_max_ms(self) -> float:
        return float(self._number("ack_rtt_max_ms"))

    @property
    def max_pending_acks(self) -> int:
        return int(self._number("max_pending_acks"))

    @property
    def max_unacked_observed(self) -> int:
        return int(self._number("max_unacked_observed"))

    @property
    def preview_width(self) -> int:
        return int(self._number("preview_width"))

    @property
    def preview_height(self) -> int:
        return int(self._number("preview_height"))

    @property
    def preview_replaced(self) -> int:
        return int(self._number("preview_replaced"))

    @property
    def record_replaced(self) -> int:
        return int(self._number("record_replaced"))

    @property
    def record_width(self) -> int:
        return int(self._number("record_width"))

    @property
    def record_height(self) -> int:
        return int(self._number("record_height"))

    @property
    def record_encoded_frames(self) -> int:
        return int(self._number("record_encoded_frames"))

    @property
    def record_encode_ms(self) -> float:
        return float(self._number("record_encode_ms"))

    @property
    def record_encoder_failures(self) -> int:
        return int(self._number("record_encoder_failures"))

    @property
    def max_movie_work_observed(self) -> int:
        return int(self._number("max_movie_work_observed"))


FINAL_STATES = ("saved", "failed")


class RecordingStatus(Event):
    """A status of a take, or the refusal of a record_start."""

    repeated = False  # set by StatusDeduplicator for a copy of an earlier line

    @property
    def id(self) -> str:
        return str(self["id"])

    @property
    def state(self) -> str:
        return str(self["state"])

    @property
    def path(self) -> str:
        return str(self["path"])

    @property
    def frames(self) -> int:
        return int(self["frames"])

    @property
    def duration(self) -> float:
        """Seconds."""
        return float(self["duration"])

    @property
    def error(self) -> str:
        return str(self["error"])

    @property
    def dropped(self) -> int:
        return int(self["dropped"])

    @property
    def width(self) -> int:
        return int(self["width"])

    @property
    def height(self) -> int:
        return int(self["height"])

    @property
    def target_fps(self) -> Optional[int]:
        """None in a refusal."""
        return int(self["target_fps"]) if "target_fps" in self else None

    @property
    def recent_fps(self) -> Optional[float]:
        """None in a refusal."""
        return float(self["recent_fps"]) if "recent_fps" in self else None

    @property
    def throttled(self) -> Optional[int]:
        """None in a refusal."""
        return int(self["throttled"]) if "throttled" in self else None

    @property
    def replaced(self) -> Optional[int]:
        """None in a refusal."""
        return int(self["replaced"]) if "replaced" in self else None

    @property
    def preserved_path(self) -> Optional[str]:
        """Only in some "failed" statuses: the file kept with what reached
        the disk, as sent (see decoded_preserved_path); None otherwise."""
        value = self.get("preserved_path")
        return None if value is None else str(value)

    @property
    def decoded_path(self) -> Union[str, bytes]:
        """`path` as the file system names it: see decode_path."""
        return decode_path(self.path)

    @property
    def decoded_preserved_path(self) -> Union[str, bytes, None]:
        """`preserved_path` as the file system names it (see decode_path),
        or None without one."""
        value = self.preserved_path
        return None if value is None else decode_path(value)

    @property
    def refusal(self) -> bool:
        """A record_start that was refused: it carries no take statistics."""
        return "target_fps" not in self

    @property
    def final(self) -> bool:
        return self.get("state") in FINAL_STATES


def decode_path(sent: str) -> Union[str, bytes]:
    """A path of a status (or of zorvane-recover's line) as the file system
    names it (docs/protocol.md, "Paths that are not UTF-8"): one that begins
    with "/" is valid UTF-8 and sent as it is, and is returned as that str;
    any other was percent-encoded, and is returned as the bytes it stands
    for, which os functions take as a path. An empty path (a refusal of a
    command without one) stays ""."""
    if sent == "" or sent.startswith("/"):
        return sent
    return urllib.parse.unquote_to_bytes(sent)


class ErrorEvent(Event):
    """A fatal condition: the encoder is ending with status 1."""

    @property
    def message(self) -> str:
        return str(self["message"])


_KINDS = {"ready": Ready, "stats": Stats, "recording": RecordingStatus, "error": ErrorEvent}


def parse_event(line: Union[str, bytes], received_at: Optional[float] = None) -> Event:
    """One line (str or bytes, with or without its line feed) as an Event."""
    if isinstance(line, bytes):
        line = line.decode("utf-8", errors="replace")
    line = line.rstrip("\n")
    try:
        value = json.loads(line)
    except ValueError:
        value = None
    if not isinstance(value, dict):
        return _unparsed(line, received_at)
    event: Event = _KINDS.get(str(value.get("type")), Event)(value)
    event.received_at = time.monotonic() if received_at is None else received_at
    return event


def _unparsed(line: Union[str, bytes], received_at: Optional[float] = None) -> Event:
    if isinstance(line, bytes):
        line = line.decode("utf-8", errors="replace")
    event = Event(type="unparsed", line=line.rstrip("\n"))
    event.received_at = time.monotonic() if received_at is None else received_at
    return event


class StatusDeduplicator:
    """Tells repeats from news among recording statuses.

    The encoder writes each live take's latest status other than
    "recording" again after every stats line, unchanged, and an ended
    take's final one until the next take starts; with two takes alive
    (one finishing, one recording) their copies come interleaved. A
    refusal is never repeated. `seen(event)` marks a copy of its take's
    latest such status repeated and returns whether the event is news."""

    # Takes whose latest status is kept: more than are ever repeated at once.
    KEPT_TAKES = 8

    def __init__(self) -> None:
        self._latest: dict[str, dict[str, Any]] = {}  # by take id, oldest first

    def seen(self, event: Event) -> bool:
        if not isinstance(event, RecordingStatus) or event.refusal:
            return True
        if event.get("state") == "recording":
            return True
        key = str(event.get("id"))
        if self._latest.get(key) == dict(event):
            event.repeated = True
            return False
        self._latest.pop(key, None)
        self._latest[key] = dict(event)
        while len(self._latest) > self.KEPT_TAKES:
            del self._latest[next(iter(self._latest))]
        return True


class EventReader:
    """Reads event lines from a binary stream on a thread of its own and
    keeps them all, in order, for any number of readers.

    A line longer than MAXIMUM_LINE_BYTES is not held whole: what follows
    its first MAXIMUM_LINE_BYTES bytes is read up to its line feed and
    dropped, so a writer that never ends its line costs no more memory than
    one line, and the lines after it still come."""

    def __init__(self, stream: IO[bytes]) -> None:
        self._stream = stream
        self._condition = threading.Condition()
        self._deduplicator = StatusDeduplicator()
        self.items: list[Event] = []
        self.ended = False
        self._thread = threading.Thread(target=self._run, name="zorvane-events", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            while line := self._stream.readline(MAXIMUM_LINE_BYTES):
                if len(line) == MAXIMUM_LINE_BYTES and not line.endswith(b"\n"):
                    self._drop_rest_of_line()
                    event = _unparsed(line)
                else:
                    event = parse_event(line)
                self._deduplicator.seen(event)
                with self._condition:
                    self.items.append(event)
                    self._condition.notify_all()
        except (OSError, ValueError):
            pass  # the stream was closed under us
        with self._condition:
            self.ended = True
            self._condition.notify_all()

    def _drop_rest_of_line(self) -> None:
        while (rest := self._stream.readline(1 << 16)) and not rest.endswith(b"\n"):
            pass

    def __len__(self) -> int:
        with self._condition:
            return len(self.items)

    def wait_for(self, predicate: Callable[[Event], bool], timeout: float, start: int = 0) -> Optional[Event]:
        """The first event from index `start` on that matches, waiting up to
        `timeout` seconds for it; None when it did not come."""
        deadline = time.monotonic() + timeout
        with self._condition:
            index = start
            while True:
                while index < len(self.items):
                    if predicate(self.items[index]):
                        return self.items[index]
                    index += 1
                remaining = deadline - time.monotonic()
                if self.ended or remaining <= 0:
                    return None
                self._condition.wait(remaining)

    def wait_newer(self, predicate: Callable[[Event], bool], after: float, timeout: float) -> Optional[Event]:
        """As wait_for, among events read after the monotonic time `after`."""
        return self.wait_for(lambda event: (event.received_at or 0) > after and predicate(event), timeout)

    def last(self, predicate: Callable[[Event], bool]) -> Optional[Event]:
        with self._condition:
            for event in reversed(self.items):
                if predicate(event):
                    return event
        return None

    def follow(self, start: int = 0, timeout: Optional[float] = None) -> Iterator[Event]:
        """Yields the events from index `start` on as they arrive; ends when
        the stream ends, or when none came for `timeout` seconds."""
        index = start
        while True:
            with self._condition:
                deadline = None if timeout is None else time.monotonic() + timeout
                while index >= len(self.items) and not self.ended:
                    remaining = None if deadline is None else deadline - time.monotonic()
                    if remaining is not None and remaining <= 0:
                        return
                    self._condition.wait(remaining)
                if index >= len(self.items):
                    return
                event = self.items[index]
            index += 1
            yield event

    def join(self, timeout: Optional[float] = None) -> None:
        self._thread.join(timeout)
