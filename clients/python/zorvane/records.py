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


def command_record(command: Mapping[str, Any]) -> bytes:
    """A whole command record for a recording command (a dict)."""
    payload = json.dumps(command, separators=(",", ":")).encode()
    if not 1 <= len(payload) <= MAXIMUM_COMMAND_BYTES:
        raise ValueError(f"a command is 1 to {MAXIMUM_COMMAND_BYTES} bytes, this one {len(payload)}")
    return HEADER.pack(len(payload), 0, 0, 0) + payload
