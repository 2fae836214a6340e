#!/usr/bin/env python3
"""The schemas themselves: what the encoder accepts or writes passes, and the
lines the protocol rules out are refused (the cases the encoder itself
refuses, from its own tests and its documentation)."""

import sys
import unittest

from schemas import validator

TAKE = "0b6f3c1e-9a2d-4e4b-8f11-2c7d5e9a0b13"


BASE_STATS = {"type": "stats", "clients": 1, "pending_hello": 0, "encoded_frames": 10, "dropped_raw": 2,
              "dropped_peers": 0, "encode_ms": 1.5, "encode_inflight": 0}
FULL_STATS = dict(BASE_STATS, credit_drops=0, send_drops=0, resync_wait_drops=1, idr_resyncs=0, ack_rtt_ms=0.3,
                  ack_oldest_ms=0.3, ack_rtt_max_ms=2.0, max_pending_acks=1, max_unacked_observed=2,
                  preview_width=640, preview_height=360, record_width=0, record_height=0, record_encoded_frames=0,
                  record_encode_ms=0, record_encoder_failures=0, max_movie_work_observed=0)
STATUS = {"type": "recording", "id": TAKE, "state": "saved", "path": "/tmp/a.mp4", "frames": 90, "dropped": 0,
          "duration": 3.0, "target_fps": 30, "recent_fps": 29, "throttled": 0, "width": 1080, "height": 720,
          "error": ""}
REFUSAL = {"type": "recording", "id": TAKE, "state": "failed", "path": "", "frames": 0, "dropped": 0, "duration": 0,
           "width": 0, "height": 0, "error": "recording destination or state is invalid"}
READY = {"type": "ready", "port": 40000, "recording_hd": True, "recording_mirror": True, "recording_width": 1080,
         "recording_height": 720, "recording_profiles": True, "recording_timebase": True}


def without(event, key):
    return {k: v for k, v in event.items() if k != key}


CASES = {
    "event.schema.json": [
        (READY, True),
        (BASE_STATS, True),
        (FULL_STATS, True),
        (dict(STATUS, state="starting", duration=0, width=0, height=0, frames=0), True),
        (dict(STATUS, state="failed", error="no camera frames were received for recording"), True),
        (dict(STATUS, state="failed", preserved_path="/tmp/a.mp4." + TAKE + ".partial"), True),
        (REFUSAL, True),
        ({"type": "error", "message": "invalid raw frame header"}, True),
        (dict(READY, port=0), False),
        (without(READY, "recording_timebase"), False),
        (dict(BASE_STATS, credit_drops=0), True),            # a member a parent need not know
        (dict(FULL_STATS, frames_per_hour=0), True),
        (without(FULL_STATS, "max_movie_work_observed"), True),  # base keys and some a parent need not know
        (dict(BASE_STATS, encode_inflight=2), False),
        (dict(BASE_STATS, dropped_raw=-1), False),
        (dict(BASE_STATS, encode_ms="1.5"), False),
        (dict(STATUS, state="paused"), False),
        (dict(STATUS, extra=1), True),
        (dict(REFUSAL, extra=1), True),
        (dict(READY, recording_hdr=True), True),
        ({"type": "error", "message": "x", "code": 1}, True),
        (without(STATUS, "recent_fps"), False),
        (dict(STATUS, preserved_path="/tmp/x"), False),       # only a failed take keeps its staging file
        (dict(STATUS, target_fps=24), False),
        (dict(STATUS, error="x" * 241), False),
        (dict(REFUSAL, frames=3), False),
        ({"type": "error"}, False),
        ({"type": "hello"}, False),
    ],
    "command.schema.json": [
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a.mp4"}, True),
        ({"type": "record_start", "id": TAKE.upper(), "path": "/tmp/a.mp4", "resolution": "1920x1080",
          "target_fps": 60, "started_at": 12.5}, True),
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a.mp4", "resolution": "640x360", "target_fps": 30.0},
         True),
        ({"type": "record_stop", "id": TAKE}, True),
        ({"type": "record_stop", "id": TAKE, "stopped_at": 14.0}, True),
        ({"type": "record_stop", "id": TAKE, "reason": "user"}, True),  # ignored by the encoder
        ({"type": "record_start", "id": "not-a-uuid", "path": "/tmp/a.mp4"}, False),
        ({"type": "record_start", "id": TAKE}, False),
        ({"type": "record_start", "id": TAKE, "path": "tmp/a.mp4"}, False),
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a.MP4"}, False),
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a\u0000.mp4"}, False),
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a.mp4", "resolution": "1080x720"}, False),
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a.mp4", "resolution": "1280x720", "target_fps": 30},
         False),
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a.mp4", "resolution": "640x360", "target_fps": 24},
         False),
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a.mp4", "resolution": "640x360", "target_fps": True},
         False),
        ({"type": "record_start", "id": TAKE, "path": "/tmp/a.mp4", "started_at": -1}, False),
        ({"type": "record_stop", "id": TAKE, "stopped_at": "now"}, False),
        ({"type": "record_pause", "id": TAKE}, False),
        ({}, False),
    ],
    "client-line.schema.json": [
        ({"type": "hello", "token": "0123456789abcdef"}, True),
        ({"type": "ack", "frame_id": 7}, True),
        ({"type": "ack", "frame_id": 18446744073709551615}, True),
        ({"type": "ack", "frame_id": 5.0}, True),
        ({"type": "ack", "frame_id": 7, "sent_at": 1.5}, True),
        ({"type": "hello"}, False),
        ({"type": "hello", "token": 1234567890123456}, False),
        ({"type": "hello", "token": "a" * 129}, False),
        ({"type": "ack", "frame_id": 0}, False),
        ({"type": "ack", "frame_id": True}, False),
        ({"type": "ack", "frame_id": "5"}, False),
        ({"type": "ack", "frame_id": 2.5}, False),
        ({"type": "ack", "frame_id": 18446744073709551616}, False),
        ({"type": "Hello", "token": "0123456789abcdef"}, False),
        ({"token": "0123456789abcdef"}, False),
    ],
}


# What the published schema lets through for the parent's sake but the
# encoder never writes: members the schema does not name, and the counts of
# keys that follow from that (a report has its 8 base keys or all 25).
ENCODER_NEVER_WRITES = [
    dict(BASE_STATS, credit_drops=0),
    dict(FULL_STATS, frames_per_hour=0),
    without(FULL_STATS, "max_movie_work_observed"),
    dict(STATUS, extra=1),
    dict(REFUSAL, extra=1),
    dict(READY, recording_hdr=True),
    {"type": "error", "message": "x", "code": 1},
]


class SchemaExamples(unittest.TestCase):
    def test_each_schema_accepts_and_refuses_its_examples(self):
        for name, cases in CASES.items():
            schema = validator(name)
            for value, accepted in cases:
                with self.subTest(schema=name, value=value):
                    errors = [error.message for error in schema.iter_errors(value)]
                    if accepted:
                        self.assertEqual(errors, [])
                    else:
                        self.assertNotEqual(errors, [], "accepted, should be refused")

    def test_the_encoders_own_lines_carry_only_named_members(self):
        published = validator("event.schema.json")
        closed = validator("event.schema.json", closed=True)
        for value in ENCODER_NEVER_WRITES:
            with self.subTest(value=value):
                self.assertEqual([e.message for e in published.iter_errors(value)], [])
                self.assertNotEqual([e.message for e in closed.iter_errors(value)], [], "closed copy accepts it")
        # Every line the encoder does write still passes the closed copy.
        for value, accepted in CASES["event.schema.json"]:
            if accepted and value not in ENCODER_NEVER_WRITES:
                with self.subTest(value=value):
                    self.assertEqual([e.message for e in closed.iter_errors(value)], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
