#!/usr/bin/env python3
"""A stream client that says each frame as it comes: for bench.py --inputs, whose writer offers the next frame
only once the one before the last has reached the viewer.

zorvane-view's latency log is a buffered file, read after the run; this one
writes "<frame id> <seconds>" (CLOCK_MONOTONIC when the whole packet had
arrived, as zorvane-view's log) to standard output with one write per frame
packet, acknowledges every frame at once, and ends when the encoder closes
the connection. The token comes from ZORV_VIDEO_TOKEN.

    receiver.py PORT
"""

import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "clients", "python"))
from zorvane.stream import FRAME, StreamClient, StreamClosed  # noqa: E402

# Longer than any gap between two frames of a run; the bench ends the run by closing the encoder's input.
QUIET_SECONDS = 60


def main():
    if len(sys.argv) != 2:
        print("usage: receiver.py PORT", file=sys.stderr)
        return 2
    client = StreamClient(int(sys.argv[1]), os.environ["ZORV_VIDEO_TOKEN"], timeout=10)
    out = sys.stdout.fileno()
    frames = 0
    try:
        while True:
            try:
                packet = client.read_packet(QUIET_SECONDS)
            except (StreamClosed, socket.timeout):
                break
            if packet.type == FRAME:
                os.write(out, f"{packet.frame_id} {packet.received_at:.6f}\n".encode("ascii"))
                frames += 1
    finally:
        client.close()
    print(f"receiver: {frames} frames", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
