"""Drive zorvane-encoder from Python and watch its stream.

The encoder wants frames at the camera's pace and a stream client that
keeps reading (it drops a client that leaves frames unacknowledged for half
a second). The frames go through a shared frame pool the encoder reads in
place (docs/protocol.md section 9), or through the pipe with
`shared_memory=False`. README.md has a whole example; in short:

    with Encoder("zorvane-encoder") as encoder, StreamClient(encoder.port, encoder.token) as client:
        # Read all the time: packets() acknowledges each frame as it comes.
        reader = threading.Thread(target=lambda: print(sum(1 for _ in client.packets(timeout=2)), "packets"))
        reader.start()
        take = encoder.start_take("/tmp/take.mp4", resolution="640x360", target_fps=30)
        start = time.monotonic()
        for index in range(90):                        # 3 seconds at 30 fps
            time.sleep(max(0.0, start + index / 30 - time.monotonic()))
            encoder.write_frame(index + 1, width, height, pixels, top_down=True)
        final = encoder.stop_take(take.id)             # "saved" or "failed", once

Standard library only (frames may be numpy arrays). The protocol is
described in docs/protocol.md.
"""

from zorvane.encoder import (Encoder, EncoderEnded, EncoderError, FrameWriter, InvalidConfiguration, TakeRefused,
                             frame_parts, write_all)
from zorvane.events import (Event, ErrorEvent, EventReader, Ready, RecordingStatus, Stats, StatusDeduplicator,
                            decode_path, parse_event)
from zorvane.frame_pool import FramePool, SharedMemoryUnavailable, SlotTimeout
from zorvane.records import HEADER, check_frame_size, command_record, frame_header
from zorvane.stats import percentile
from zorvane.stream import CONFIGURATION, FRAME, Configuration, Packet, StreamClient, StreamClosed

__version__ = "0.4.0"

__all__ = [
    "CONFIGURATION", "Configuration", "Encoder", "EncoderEnded", "EncoderError", "ErrorEvent", "Event",
    "EventReader", "FRAME", "FramePool", "FrameWriter", "HEADER", "InvalidConfiguration", "Packet", "Ready",
    "RecordingStatus", "SharedMemoryUnavailable", "SlotTimeout", "Stats", "StatusDeduplicator", "StreamClient",
    "StreamClosed", "TakeRefused", "check_frame_size", "command_record", "decode_path", "frame_header",
    "frame_parts", "parse_event", "percentile", "write_all",
]
