"""The parent's side of the shared frame pool (docs/protocol.md section 9):
frames are copied into slots of a memfd the encoder maps read-only and
announced on its standard input by a 26-byte record, instead of being
written through the pipe."""

from __future__ import annotations

import fcntl
import mmap
import os
import struct
import sys
import time
from typing import Any, Optional

from zorvane.records import HEADER

SLOT_BYTES = 8294400  # 1920 x 1080 x 4, a whole number of pages
DEFAULT_SLOTS = 4     # one being written, one in the reader, one in each encoder's mailbox
MAXIMUM_SLOTS = 64
ANNOUNCEMENT = struct.Struct(">4sIH")
MAGIC = b"ZSLT"

_SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL


def _sealed_memfd(name: str, size: int) -> int:
    fd = os.memfd_create(name, os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    try:
        os.ftruncate(fd, size)
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, _SEALS)
    except OSError:
        os.close(fd)
        raise
    return fd


class SlotTimeout(TimeoutError):
    """Every slot stayed with the encoder for longer than the wait allowed."""


class FramePool:
    """Both memfds, sealed against shrinking and close-on-exec: pass `fds` to
    the child (subprocess's pass_fds) and `arguments` on its command line."""

    def __init__(self, slots: int = DEFAULT_SLOTS) -> None:
        if not 1 <= slots <= MAXIMUM_SLOTS:
            raise ValueError(f"a frame pool has 1 to {MAXIMUM_SLOTS} slots")
        self.slots = slots
        self.pool_fd = _sealed_memfd("zorvane-frame-pool", slots * SLOT_BYTES)
        self.release_fd = _sealed_memfd("zorvane-frame-release", slots * 8)
        self._pixels = mmap.mmap(self.pool_fd, slots * SLOT_BYTES, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        # Read-only here: only the encoder writes the counters.
        self._counters = mmap.mmap(self.release_fd, slots * 8, mmap.MAP_SHARED, mmap.PROT_READ)
        # One aligned 8-byte load per read, as the encoder's store is one.
        self._counter_view = memoryview(self._counters).cast("Q")
        self._announced = [0] * slots
        self._next = 0

    @property
    def fds(self) -> tuple[int, int]:
        return (self.pool_fd, self.release_fd)

    @property
    def arguments(self) -> list[str]:
        return ["--frame-pool-fd", str(self.pool_fd), "--release-fd", str(self.release_fd)]

    def close_descriptors(self) -> None:
        """Once the child has its own copies; the mappings stay."""
        for fd in (self.pool_fd, self.release_fd):
            if fd >= 0:
                os.close(fd)
        self.pool_fd = self.release_fd = -1

    def close(self) -> None:
        self.close_descriptors()
        self._counter_view.release()
        self._counters.close()
        self._pixels.close()

    def released(self, slot: int) -> int:
        """What the encoder has let go of in `slot` (the counter is big-endian)."""
        value = self._counter_view[slot]
        return int.from_bytes(value.to_bytes(8, sys.byteorder), "big")

    def announced(self, slot: int) -> int:
        return self._announced[slot]

    def acquire(self, wait: float) -> int:
        """A slot none of whose announced frames the encoder still holds,
        taken in turn; waits up to `wait` seconds when all are taken."""
        deadline = time.monotonic() + wait
        while True:
            for step in range(self.slots):
                slot = (self._next + step) % self.slots
                if self.released(slot) == self._announced[slot]:
                    self._next = (slot + 1) % self.slots
                    return slot
            if time.monotonic() >= deadline:
                raise SlotTimeout(f"the encoder released no frame slot in {wait} s")
            time.sleep(0.0002)

    def slot(self, slot: int) -> memoryview:
        return memoryview(self._pixels)[slot * SLOT_BYTES:(slot + 1) * SLOT_BYTES]

    def announce(self, slot: int, width: int, height: int, frame_id: int) -> bytes:
        """The whole announcement record; the slot is the encoder's from here."""
        self._announced[slot] += 1
        return HEADER.pack(ANNOUNCEMENT.size, width, height, frame_id) + ANNOUNCEMENT.pack(MAGIC, slot, 0)

    def stage(self, width: int, height: int, frame_id: int, rows: Any, wait: float) -> bytes:
        """Copies the frame (a sequence of buffers in the order the encoder
        wants them, as frame_parts gives them) into a free slot and returns
        its announcement."""
        slot = self.acquire(wait)
        target = self.slot(slot)
        offset = 0
        try:
            for part in rows:
                view = memoryview(part).cast("B")
                target[offset:offset + view.nbytes] = view
                offset += view.nbytes
        finally:
            target.release()
        if offset != width * height * 4:
            raise ValueError(f"{offset} bytes of pixels for a {width}x{height} frame")
        return self.announce(slot, width, height, frame_id)
