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
import warnings
from typing import Any, Callable, Optional

from zorvane.records import HEADER, frame_view

SLOT_BYTES = 8294400  # 1920 x 1080 x 4, a whole number of pages
DEFAULT_SLOTS = 4     # one being written, one in the reader, one in each encoder's mailbox
MAXIMUM_SLOTS = 64
ANNOUNCEMENT = struct.Struct(">4sIH")
MAGIC = b"ZSLT"


class SharedMemoryUnavailable(RuntimeWarning):
    """No shared frame pool could be made on this system (no memfd_create or
    no sealing, or no memory for it): the frames go through the pipe."""


def _sealed_memfd(name: str, size: int) -> int:
    fd = os.memfd_create(name, os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    try:
        os.ftruncate(fd, size)
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL)
    except OSError:
        os.close(fd)
        raise
    return fd


def _mapped_slots(fd: int, size: int) -> mmap.mmap:
    """The pool mapped read-write with every page already there: a fresh
    memfd's page is allocated and zeroed on its first write, which made the
    first frame into each slot cost about ten copies' worth of CPU."""
    populate: int = getattr(mmap, "MAP_POPULATE", 0)  # Python 3.10 and later
    pixels = mmap.mmap(fd, size, mmap.MAP_SHARED | populate, mmap.PROT_READ | mmap.PROT_WRITE)
    if not populate:
        view = memoryview(pixels)
        for offset in range(0, size, mmap.PAGESIZE):
            view[offset] = 0
        view.release()
    return pixels


class SlotTimeout(TimeoutError):
    """Every slot stayed with the encoder for longer than the wait allowed."""


class FramePool:
    """Both memfds, sealed against shrinking and close-on-exec: pass `fds` to
    the child (subprocess's pass_fds) and `arguments` on its command line.
    The slots' pages are all made here (33 MB for the default 4 slots), so
    that no frame pays for them. A context manager: leaving it closes the
    pool (close())."""

    def __init__(self, slots: int = DEFAULT_SLOTS) -> None:
        if not 1 <= slots <= MAXIMUM_SLOTS:
            raise ValueError(f"a frame pool has 1 to {MAXIMUM_SLOTS} slots")
        self.slots = slots
        self.pool_fd = self.release_fd = -1
        try:
            self.pool_fd = _sealed_memfd("zorvane-frame-pool", slots * SLOT_BYTES)
            self.release_fd = _sealed_memfd("zorvane-frame-release", slots * 8)
            # Read-only here: only the encoder writes the counters.
            self._counters = mmap.mmap(self.release_fd, slots * 8, mmap.MAP_SHARED, mmap.PROT_READ)
            self._pixels = _mapped_slots(self.pool_fd, slots * SLOT_BYTES)
        except BaseException:
            self.close_descriptors()
            raise
        self._view = memoryview(self._pixels)
        # One aligned 8-byte load per read, as the encoder's store is one.
        self._counter_view = memoryview(self._counters).cast("Q")
        self._announced = [0] * slots
        self._next = 0
        self._closed = False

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
        """The mappings too; again is nothing. A slot view still held (from
        slot()) keeps them: BufferError, as for any mmap."""
        self.close_descriptors()
        if self._closed:
            return
        self._view.release()
        self._pixels.close()
        self._counter_view.release()
        self._counters.close()
        self._closed = True

    def __enter__(self) -> FramePool:
        return self

    def __exit__(self, *exception: object) -> None:
        """close(): the descriptors and the mappings."""
        self.close()

    def released(self, slot: int) -> int:
        """What the encoder has let go of in `slot` (the counter is big-endian)."""
        value = self._counter_view[slot]
        return int.from_bytes(value.to_bytes(8, sys.byteorder), "big")

    def announced(self, slot: int) -> int:
        return self._announced[slot]

    def acquire(self, wait: float) -> int:
        """A slot none of whose announced frames the encoder still holds,
        taken in turn; waits up to `wait` seconds when all are taken."""
        deadline: Optional[float] = None
        while True:
            for step in range(self.slots):
                slot = (self._next + step) % self.slots
                if self.released(slot) == self._announced[slot]:
                    self._next = (slot + 1) % self.slots
                    return slot
            now = time.monotonic()
            if deadline is None:
                deadline = now + wait
            elif now >= deadline:
                raise SlotTimeout(f"the encoder released no frame slot in {wait} s")
            time.sleep(0.0002)

    def slot(self, slot: int) -> memoryview:
        """The whole slot, writable: a frame's pixels go from its start,
        bottom row first. Release the view (or let it go) before close()."""
        if not 0 <= slot < self.slots:
            raise IndexError(f"slot {slot} of a pool of {self.slots}")
        return self._view[slot * SLOT_BYTES:(slot + 1) * SLOT_BYTES]

    def announce(self, slot: int, width: int, height: int, frame_id: int) -> bytes:
        """The whole announcement record; the slot is the encoder's from here."""
        self._announced[slot] += 1
        return HEADER.pack(ANNOUNCEMENT.size, width, height, frame_id) + ANNOUNCEMENT.pack(MAGIC, slot, 0)

    def put(self, slot: int, pixels: Any, width: int, height: int, top_down: bool = False) -> None:
        """Copies a frame into `slot`, bottom row first: any buffer that
        Encoder.write_frame takes, rows from the bottom or, with `top_down`,
        from the top. Straight from the buffer into the shared memory: one
        copy, made at once for rows from the bottom and a row at a time for
        rows from the top."""
        flat, top_down = frame_view(pixels, width, height, top_down)
        size = len(flat)
        if size > SLOT_BYTES:
            raise ValueError(f"a {width}x{height} frame is larger than a slot")
        start = slot * SLOT_BYTES
        target = self._view
        if not top_down:
            target[start:start + size] = flat
            return
        row_bytes = width * 4
        end = size
        for offset in range(start, start + size, row_bytes):
            target[offset:offset + row_bytes] = flat[end - row_bytes:end]
            end -= row_bytes

    def stage(self, width: int, height: int, frame_id: int, rows: Any, wait: float) -> bytes:
        """Copies the frame (a sequence of buffers in the order the encoder
        wants them, as frame_parts gives them) into a free slot and returns
        its announcement."""
        slot = self.acquire(wait)
        offset = start = slot * SLOT_BYTES
        end = start + SLOT_BYTES
        target = self._view
        for part in rows:
            view = part if isinstance(part, memoryview) and part.ndim == 1 and part.format == "B" else \
                memoryview(part).cast("B")
            if offset + len(view) > end:
                raise ValueError(f"more pixels than a slot holds for a {width}x{height} frame")
            target[offset:offset + len(view)] = view
            offset += len(view)
        if offset - start != width * height * 4:
            raise ValueError(f"{offset - start} bytes of pixels for a {width}x{height} frame")
        return self.announce(slot, width, height, frame_id)


def make_pool(shared_memory: bool, slots: int = DEFAULT_SLOTS,
              create: Callable[[int], FramePool] = FramePool) -> Optional[FramePool]:
    """The pool a parent's frames go through, or None for the pipe: when it
    is not wanted, or when none can be made here, which is said once, as a
    SharedMemoryUnavailable warning. A slot count out of range is a mistake,
    not a reason for the pipe: ValueError."""
    if not shared_memory:
        return None
    if not 1 <= slots <= MAXIMUM_SLOTS:
        raise ValueError(f"a frame pool has 1 to {MAXIMUM_SLOTS} slots")
    try:
        return create(slots)
    except (OSError, AttributeError) as error:  # AttributeError: no memfd_create or seals in this os module
        warnings.warn(SharedMemoryUnavailable(f"no shared frame pool ({error}): the frames go through the pipe"),
                      stacklevel=3)
        return None
