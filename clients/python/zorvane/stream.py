"""A stream client: hello, packets, acknowledgements."""

from __future__ import annotations

import json
import socket
import struct
import time
from typing import Any, Iterator, Mapping, NamedTuple, Optional

CONFIGURATION = 1
FRAME = 2
# The encoder never sends a packet longer than this (the length field's
# value: 10 + a frame's largest payload). A length beyond it means the bytes
# no longer frame as packets, not that a big frame is coming, so nothing is
# buffered for it.
MAXIMUM_PACKET_LENGTH = 2097152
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
        """Connecting and the hello together take at most `timeout` seconds
        (socket.timeout), whatever addresses `host` has; each later
        send_line or ack gets `timeout` seconds too."""
        self.auto_ack = auto_ack
        self._timeout = timeout
        self._buffer = bytearray()
        deadline = time.monotonic() + timeout
        self._socket = _connect(host, port, deadline)
        try:
            self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._send({"type": "hello", "token": token}, deadline)
        except BaseException:
            self._socket.close()
            raise

    def send_line(self, message: Mapping[str, Any]) -> None:
        """One line; socket.timeout when it could not go out within the
        client's timeout."""
        self._send(message, time.monotonic() + self._timeout)

    def _send(self, message: Mapping[str, Any], deadline: float) -> None:
        line = json.dumps(message, separators=(",", ":")).encode() + b"\n"
        # With no time left the send is still tried, without waiting: a
        # short line goes into a socket buffer that has room at once.
        self._socket.settimeout(max(0.0, deadline - time.monotonic()))
        try:
            self._socket.sendall(line)
        except BlockingIOError as error:
            raise socket.timeout("the line could not be sent within the timeout") from error
        except (BrokenPipeError, ConnectionResetError) as error:
            raise StreamClosed(str(error)) from error

    def ack(self, frame_id: int) -> None:
        self.send_line({"type": "ack", "frame_id": frame_id})

    def read_packet(self, timeout: float = 5) -> Packet:
        """The next packet; StreamClosed when the connection ends or its
        bytes do not frame as packets, socket.timeout when no whole packet
        came within `timeout` seconds (however its bytes trickled in: what
        came of it stays for the next call).

        With `auto_ack` a frame is acknowledged within the same time; a
        server that takes no acknowledgement by then is not reading, and
        the connection is given up as closed."""
        deadline = time.monotonic() + timeout
        tried = False
        while True:
            if len(self._buffer) >= 4:
                (length,) = struct.unpack_from(">I", self._buffer)
                if length < 10:
                    raise StreamClosed(f"a packet length of {length} cannot be")
                if length > MAXIMUM_PACKET_LENGTH:
                    raise StreamClosed(f"a packet length of {length} is beyond the largest packet "
                                       f"({MAXIMUM_PACKET_LENGTH}): the bytes do not frame as packets")
                if len(self._buffer) >= 4 + length:
                    _, type_, frame_id, keyframe = _PACKET.unpack_from(self._buffer)
                    payload = bytes(self._buffer[14:4 + length])
                    del self._buffer[:4 + length]
                    packet = Packet(type_, frame_id, keyframe == 1, payload, time.monotonic())
                    if self.auto_ack and type_ == FRAME:
                        try:
                            self._send({"type": "ack", "frame_id": frame_id}, deadline)
                        except socket.timeout as error:
                            raise StreamClosed("the server took no acknowledgement within the timeout") from error
                    return packet
            left = deadline - time.monotonic()
            if tried and left <= 0:
                raise socket.timeout(f"no whole packet came within {timeout} s")
            # Once, even with no time given: what has already arrived is read.
            self._socket.settimeout(max(0.0, left))
            tried = True
            try:
                chunk = self._socket.recv(1 << 16)
            except (socket.timeout, BlockingIOError):
                raise socket.timeout(f"no whole packet came within {timeout} s") from None
            except OSError as error:  # reset, or closed on our side
                raise StreamClosed(str(error)) from error
            if not chunk:
                raise StreamClosed("the encoder closed the connection")
            self._buffer += chunk

    def packets(self, timeout: float = 5) -> Iterator[Packet]:
        """Packets until the connection ends (or no whole packet came within
        `timeout` s of the one before)."""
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


def _connect(host: str, port: int, deadline: float) -> socket.socket:
    """A connection to the first of the host's addresses that answers before
    the deadline; the addresses share the time, none gets it afresh."""
    failure: Optional[OSError] = None
    for family, kind, protocol, _, address in socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        candidate = socket.socket(family, kind, protocol)
        try:
            candidate.settimeout(left)
            candidate.connect(address)
            return candidate
        except OSError as error:
            candidate.close()
            failure = error
    if failure is None or time.monotonic() >= deadline:
        raise socket.timeout(f"no connection to {host} port {port} within the timeout") from failure
    raise failure
