"""A stream client: hello, packets, acknowledgements."""

from __future__ import annotations

import json
import socket
import struct
import time
from typing import Any, Iterator, Mapping, NamedTuple, Optional

CONFIGURATION = 1
FRAME = 2
_PACKET = struct.Struct(">IBQB")  # length, type, frame id, keyframe
_CONFIGURATION = struct.Struct(">HHHH")


class StreamClosed(ConnectionError):
    """The encoder closed the connection (or it broke)."""


class Configuration(NamedTuple):
    """What a configuration packet carries: the stream's size and its
    parameter sets (each a NAL unit without a start code)."""
    width: int
    height: int
    sps: bytes
    pps: bytes


class Packet:
    __slots__ = ("type", "frame_id", "keyframe", "payload", "received_at")

    def __init__(self, type_: int, frame_id: int, keyframe: bool, payload: bytes, received_at: float) -> None:
        self.type = type_
        self.frame_id = frame_id
        self.keyframe = keyframe
        self.payload = payload
        self.received_at = received_at  # time.monotonic() when the whole packet had arrived

    @property
    def configuration(self) -> Optional[Configuration]:
        """(width, height, sps, pps) of a configuration packet; None for any
        other packet, so `if packet.configuration:` sorts them."""
        if self.type != CONFIGURATION or len(self.payload) < _CONFIGURATION.size:
            return None
        width, height, sps_length, pps_length = _CONFIGURATION.unpack_from(self.payload)
        sps = self.payload[8:8 + sps_length]
        pps = self.payload[8 + sps_length:8 + sps_length + pps_length]
        return Configuration(width, height, sps, pps)

    def nal_units(self) -> list[bytes]:
        """The NAL units of a frame packet (its 4-byte lengths taken off)."""
        units, offset = [], 0
        while offset + 4 <= len(self.payload):
            (length,) = struct.unpack_from(">I", self.payload, offset)
            units.append(self.payload[offset + 4:offset + 4 + length])
            offset += 4 + length
        return units

    def __repr__(self) -> str:
        kind = {CONFIGURATION: "configuration", FRAME: "frame"}.get(self.type, self.type)
        return f"Packet({kind}, frame_id={self.frame_id}, keyframe={self.keyframe}, {len(self.payload)} bytes)"


class StreamClient:
    """Connects to the encoder's stream port and says hello with the token.

    `packets()` yields what arrives and, with `auto_ack`, acknowledges each
    frame packet at once: a client must keep its oldest unacknowledged frame
    younger than 0.5 s and fewer than 6 frames unacknowledged."""

    def __init__(self, port: int, token: str, host: str = "127.0.0.1", timeout: float = 5,
                 auto_ack: bool = True) -> None:
        self.auto_ack = auto_ack
        self._buffer = bytearray()
        self._socket = socket.create_connection((host, port), timeout=timeout)
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.send_line({"type": "hello", "token": token})

    def send_line(self, message: Mapping[str, Any]) -> None:
        line = json.dumps(message, separators=(",", ":")).encode() + b"\n"
        try:
            self._socket.sendall(line)
        except (BrokenPipeError, ConnectionResetError) as error:
            raise StreamClosed(str(error)) from error

    def ack(self, frame_id: int) -> None:
        self.send_line({"type": "ack", "frame_id": frame_id})

    def read_packet(self, timeout: float = 5) -> Packet:
        """The next packet; StreamClosed when the connection ends,
        socket.timeout when none came within `timeout` seconds."""
        self._socket.settimeout(timeout)
        while True:
            if len(self._buffer) >= 4:
                (length,) = struct.unpack_from(">I", self._buffer)
                if length < 10:
                    raise StreamClosed(f"a packet length of {length} cannot be")
                if len(self._buffer) >= 4 + length:
                    _, type_, frame_id, keyframe = _PACKET.unpack_from(self._buffer)
                    payload = bytes(self._buffer[14:4 + length])
                    del self._buffer[:4 + length]
                    packet = Packet(type_, frame_id, keyframe == 1, payload, time.monotonic())
                    if self.auto_ack and type_ == FRAME:
                        self.ack(frame_id)
                    return packet
            try:
                chunk = self._socket.recv(1 << 16)
            except socket.timeout:
                raise
            except OSError as error:  # reset, or closed on our side
                raise StreamClosed(str(error)) from error
            if not chunk:
                raise StreamClosed("the encoder closed the connection")
            self._buffer += chunk

    def packets(self, timeout: float = 5) -> Iterator[Packet]:
        """Packets until the connection ends (or none came for `timeout` s)."""
        while True:
            try:
                yield self.read_packet(timeout)
            except (StreamClosed, socket.timeout):
                return

    def close(self) -> None:
        self._socket.close()

    def __enter__(self) -> StreamClient:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()
