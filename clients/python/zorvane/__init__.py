"""Drive zorvane-encoder from Python and watch its stream.

    with Encoder("zorvane-encoder") as encoder:
        client = StreamClient(encoder.port, encoder.token)
        status = encoder.start_take("/tmp/take.mp4", resolution="640x360", target_fps=30)
        for frame_id in range(1, 61):
            encoder.write_frame(frame_id, width, height, pixels)
        final = encoder.stop_take(status.id)   # "saved" or "failed", once

Standard library only. The protocol is described in docs/protocol.md.
"""

from zorvane.encoder import Encoder, EncoderError, FrameWriter, TakeRefused, write_all
from zorvane.events import (Event, ErrorEvent, EventReader, Ready, RecordingStatus, Stats, StatusDeduplicator,
                            parse_event)
from zorvane.records import HEADER, command_record, frame_header
from zorvane.stats import percentile
from zorvane.stream import CONFIGURATION, FRAME, Packet, StreamClient, StreamClosed

__version__ = "0.4.0"

__all__ = [
    "CONFIGURATION", "Encoder", "EncoderError", "ErrorEvent", "Event", "EventReader", "FRAME", "FrameWriter",
    "HEADER", "Packet", "Ready", "RecordingStatus", "Stats", "StatusDeduplicator", "StreamClient", "StreamClosed", "TakeRefused",
    "command_record", "frame_header", "parse_event", "percentile", "write_all",
]
