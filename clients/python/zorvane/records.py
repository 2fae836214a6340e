"""The records of the encoder's standard input."""

from __future__ import annotations

import json
import struct
from typing import Any, Mapping, Optional

# payload length, width, height, frame id; all big-endian
HEADER = struct.Struct(">IHHQ")
MAXIMUM_COMMAND_BYTES = 4096


def frame_header(width: int, height: int, frame_id: int, length: Optional[int] = None) -> bytes:
    """The 16-byte header of a frame record; the payload is width x height
    RGBA pixels, bottom row first."""
    if length is None:
        length = width * height * 4
    if width <= 0 or height <= 0 or frame_id <= 0:
        raise ValueError("a frame has a size and an id of at least 1")
    return HEADER.pack(length, width, height, frame_id)


# docs/protocol.md, section 2: the frames the encoder takes.
LONGEST_SIDE = 1920
SHORTER_SIDE = 1080
MOST_PIXELS = 1920 * 1080


def check_frame_size(width: int, height: int) -> None:
    """ValueError unless the encoder takes a width x height frame: both
    sides even, 2 to 1920, the shorter at most 1080. Any other ends it
    ("invalid raw frame header"), so it is better not sent."""
    if not all(isinstance(side, int) and 2 <= side <= LONGEST_SIDE and side % 2 == 0 for side in (width, height)) \
            or min(width, height) > SHORTER_SIDE or width * height > MOST_PIXELS:
        raise ValueError(f"a {width}x{height} frame is not one the encoder takes: both sides even, 2 to "
                         f"{LONGEST_SIDE}, the shorter at most {SHORTER_SIDE}")


def bytes_view(part: Any) -> memoryview:
    """A flat byte view of a buffer; a copy only when its bytes are not laid
    out in order (a view with gaps or negative strides)."""
    view = memoryview(part)
    if not view.c_contiguous:
        return memoryview(view.tobytes())
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


def frame_view(pixels: Any, width: int, height: int, top_down: bool = False) -> tuple[memoryview, bool]:
    """The pixels of a width x height RGBA frame as one flat byte view, and
    whether its rows run from the top; no copy where the buffer allows.

    A view with a row per item of its first dimension whose rows lie in
    reverse order in memory (a numpy image flipped with [::-1], which has a
    negative stride) is taken as laid out, its rows in the other order."""
    view = memoryview(pixels)
    expected = width * height * 4
    if view.nbytes != expected:
        raise ValueError(f"{width}x{height} RGBA is {expected} bytes, not {view.nbytes}")
    if view.ndim > 1 and view.shape and view.shape[0] == height and not view.c_contiguous:
        # Reversing the first dimension again gives the rows as laid out,
        # which is a view.
        flipped = view[::-1]
        if flipped.c_contiguous:
            view, top_down = flipped, not top_down
    return bytes_view(view), top_down  # a copy only for a layout with gaps


def command_record(command: Mapping[str, Any]) -> bytes:
    """A whole command record for a recording command (a dict)."""
    payload = json.dumps(command, separators=(",", ":")).encode()
    if not 1 <= len(payload) <= MAXIMUM_COMMAND_BYTES:
        raise ValueError(f"a command is 1 to {MAXIMUM_COMMAND_BYTES} bytes, this one {len(payload)}")
    return HEADER.pack(len(payload), 0, 0, 0) + payload
