#!/usr/bin/env python3
"""Writes the hand-made seed inputs of each fuzz target into corpus/<target>/.

Seeds are small valid and invalid inputs, one idea each; the fuzzers start
from them and the test run replays them. Rerun after changing a seed here;
inputs the fuzzers found are added beside them under their own names."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def header(length, width, height, frame_id):
    return struct.pack(">IHHQ", length, width, height, frame_id)


def frame(width, height, frame_id, length=None, payload=None):
    if length is None:
        length = width * height * 4
    if payload is None:
        payload = bytes(range(256)) * (length // 256) + bytes(length % 256)
    return header(length, width, height, frame_id) + payload


def command(text):
    data = text.encode()
    return header(len(data), 0, 0, 0) + data


UUID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"
START = json.dumps({"type": "record_start", "id": UUID, "path": "/tmp/take.mp4"})


def record_stream():
    write("record_stream", "empty", b"")
    write("record_stream", "partial_header", header(16, 2, 2, 1)[:10])
    write("record_stream", "two_frames", frame(2, 2, 1) + frame(4, 2, 2))
    write("record_stream", "command_between_frames", frame(2, 2, 1) + command(START) + frame(2, 2, 2))
    write("record_stream", "command_length_zero", header(0, 0, 0, 0))
    write("record_stream", "command_length_4096", command("x" * 4096))
    write("record_stream", "command_length_4097", header(4097, 0, 0, 0) + b"x" * 16)
    write("record_stream", "command_truncated", header(100, 0, 0, 0) + b"{}")
    write("record_stream", "zero_size_with_id", header(0, 0, 0, 5))
    write("record_stream", "id_zero", frame(2, 2, 0))
    write("record_stream", "id_repeated", frame(2, 2, 1) + frame(2, 2, 2) + frame(2, 2, 2))
    write("record_stream", "id_backwards", frame(2, 2, 5) + frame(2, 2, 3))
    write("record_stream", "odd_width", header(3 * 2 * 4, 3, 2, 1))
    write("record_stream", "width_one", header(8, 1, 2, 1))
    write("record_stream", "height_zero", header(0, 2, 0, 1))
    write("record_stream", "length_short", header(15, 2, 2, 1) + bytes(15))
    write("record_stream", "truncated_frame", header(16, 2, 2, 1) + bytes(7))
    # Headers only: the payloads would be megabytes, and the rules stop first.
    write("record_stream", "hd_landscape_header", header(8294400, 1920, 1080, 1) + bytes(64))
    write("record_stream", "hd_portrait_header", header(8294400, 1080, 1920, 1) + bytes(64))
    write("record_stream", "too_tall", header(1920 * 1088 * 4, 1920, 1088, 1))
    write("record_stream", "square_1440", header(1440 * 1440 * 4, 1440, 1440, 1))
    write("record_stream", "hd_length_one_short", header(8294399, 1920, 1080, 1))
    write("record_stream", "max_id", frame(2, 2, 2**64 - 1) + frame(2, 2, 2**64 - 1))


TOKEN = "fuzz_Token-0123456789"


def client_line():
    hello = json.dumps({"type": "hello", "token": TOKEN}) + "\n"
    write("client_line", "hello_then_acks", b"\x00" + (hello + "#1\n#2\n#3\n#3\n").encode())
    write("client_line", "hello_json_acks",
          b"\x05" + (hello + '{"type":"ack","frame_id":1}\n{"type":"ack","frame_id":2.0}\n').encode())
    write("client_line", "ack_forms",
          b"\xa3" + (hello + "#1\n#1e0\n#3.0\n#-0\n#0\n").encode())
    write("client_line", "ack_boolean", b"\x00" + (hello + '{"type":"ack","frame_id":true}\n').encode())
    write("client_line", "ack_string", b"\x00" + (hello + '{"type":"ack","frame_id":"5"}\n').encode())
    write("client_line", "ack_fraction", b"\x00" + (hello + "#2.5\n").encode())
    write("client_line", "ack_huge", b"\x00" + (hello + "#18446744073709551615\n#18446744073709551616\n").encode())
    write("client_line", "ack_skipped_frame", b"\xff" + (hello + "#1\n#2\n#4\n#5\n").encode())
    write("client_line", "ack_before_hello", b"\x00#1\n")
    write("client_line", "wrong_token",
          b"\x00" + (json.dumps({"type": "hello", "token": TOKEN[:-1] + "X"}) + "\n").encode())
    write("client_line", "prefix_token",
          b"\x00" + (json.dumps({"type": "hello", "token": TOKEN[:-1]}) + "\n").encode())
    write("client_line", "long_token",
          b"\x00" + (json.dumps({"type": "hello", "token": "a" * 129}) + "\n").encode())
    write("client_line", "empty_line", b"\x00" + (hello + "\n").encode())
    write("client_line", "carriage_return", b"\x00" + hello.replace("\n", "\r\n").encode())
    padded = '{"type":"hello","token":"' + TOKEN + '","pad":"'
    padded += "p" * (4096 - len(padded) - 2) + '"}'
    assert len(padded) == 4096
    write("client_line", "line_4096", b"\x00" + (padded + "\n#1\n").encode())
    write("client_line", "line_4097", b"\x00" + (padded + " \n").encode())
    write("client_line", "not_object", b"\x00[1,2]\n")
    write("client_line", "type_not_string", b'\x00{"type":1}\n')
    write("client_line", "second_hello", b"\x00" + (hello + hello).encode())
    # The JSON reader takes a NUL for the end of its input: what follows must
    # still make the line invalid.
    write("client_line", "hello_nul_garbage", b"\x00" + (hello[:-1] + "\x00garbage\n").encode())


def recording_command():
    def put(name, obj):
        if not isinstance(obj, (str, bytes)):
            obj = json.dumps(obj, ensure_ascii=False)
        write("recording_command", name, obj)

    base = {"type": "record_start", "id": UUID, "path": "/tmp/take.mp4"}
    put("start_default", base)
    put("start_profile", dict(base, resolution="1920x1080", target_fps=30))
    put("start_fps_float", dict(base, resolution="640x360", target_fps=30.0))
    put("start_fps_24", dict(base, resolution="640x360", target_fps=24))
    put("start_fps_true", dict(base, resolution="640x360", target_fps=True))
    put("start_only_resolution", dict(base, resolution="1080x720"))
    put("start_unknown_resolution", dict(base, resolution="1280x720", target_fps=60))
    put("start_started_at", dict(base, started_at=1000.0))
    put("start_started_at_bool", dict(base, started_at=False))
    put("start_started_at_negative", dict(base, started_at=-1))
    put("start_relative_path", dict(base, path="take.mp4"))
    put("start_upper_extension", dict(base, path="/tmp/take.MP4"))
    put("start_nul_path", dict(base, path="/tmp/a\u0000b.mp4"))
    put("start_long_path", dict(base, path="/" + "a" * 2995 + ".mp4"))
    put("start_unicode_path", dict(base, path="/tmp/\u00e9t\u00e9 \u6f22\u5b57 \U0001f3a5.mp4"))
    # ".mp4" alone is a hidden file with no name before the extension.
    put("start_hidden_name", dict(base, path="/tmp/.mp4"))
    put("start_hidden_name_at_root", dict(base, path="/.mp4"))
    put("stop", {"type": "record_stop", "id": UUID, "stopped_at": 1000.5})
    put("stop_upper_uuid", {"type": "record_stop", "id": UUID.upper()})
    put("unknown_type", {"type": "record_pause", "id": UUID})
    put("uuid_braces", {"type": "record_stop", "id": "{" + UUID + "}"})
    put("uuid_no_hyphens", {"type": "record_stop", "id": UUID.replace("-", "")})
    put("id_number", {"type": "record_stop", "id": 5})
    put("empty_object", {})
    put("array", [1, 2])
    put("not_json", "record_start please")
    put("duplicate_keys", '{"type":"record_start","id":"x","id":"' + UUID + '","path":"/a.mp4"}')
    put("invalid_utf8", b'{"type":"record_start","id":"' + UUID.encode() + b'","path":"/\xff.mp4"}')
    # Trailing bytes after the value are invalid, a NUL and what follows it
    # too, though the JSON reader stops at a NUL.
    put("start_nul_garbage", json.dumps(base).encode() + b"\x00garbage")
    put("start_nul_only", json.dumps(base).encode() + b"\x00")
    put("start_space_garbage", json.dumps(base).encode() + b" garbage")


def nal(units):
    return b"".join(struct.pack(">I", len(u)) + u for u in units)


def nal_walk():
    write("nal_walk", "idr_only", nal([b"\x65"]))
    write("nal_walk", "non_idr", nal([b"\x41"]))
    write("nal_walk", "idr_after_sei_aud", nal([b"\x09\x10", b"\x06\x05\x01\x02", b"\x65\x88\x84"]))
    write("nal_walk", "two_slices", nal([b"\x41\x9a" * 8, b"\x01\x9e" * 4]))
    write("nal_walk", "trailing_three_bytes", nal([b"\x65\x88"]) + b"\x00\x00\x00")
    write("nal_walk", "zero_length", nal([b"\x65"]) + b"\x00\x00\x00\x00\x41")
    write("nal_walk", "length_one_too_long", b"\x00\x00\x00\x03\x65\x88")
    write("nal_walk", "four_bytes", b"\x00\x00\x00\x01")
    write("nal_walk", "huge_length", b"\xff\xff\xff\xff\x65\x00\x00\x00")
    # Configuration layout: width, height, count, length-prefix size, sets.
    sps = b"\x67\x42\xc0\x1e\xda\x02\x80\xbf\xe5\xc0\x44\x00\x00\x03\x00\x04\x00\x00\x03\x00\xf0\x3c\x58\xb9\x20"
    pps = b"\x68\xce\x3c\x80"
    config = struct.pack(">HHBB", 640, 360, 2, 1) + struct.pack(">H", len(sps)) + sps + struct.pack(">H", len(pps)) + pps
    write("nal_walk", "configuration", config)
    write("nal_walk", "configuration_one_set", struct.pack(">HHBB", 640, 360, 1, 1) + struct.pack(">H", 4) + pps)
    write("nal_walk", "configuration_prefix_two", struct.pack(">HHBB", 640, 360, 2, 0) + struct.pack(">H", 4) + pps * 2)
    write("nal_walk", "configuration_set_4097", struct.pack(">HHBB", 640, 360, 2, 1) + struct.pack(">H", 4097))


def options():
    def put(name, arguments, environment):
        parts = list(arguments) + ["\x01" + e for e in environment]
        write("options", name, "\0".join(parts))

    token = "ZORV_VIDEO_TOKEN=abcdefghijklmnop"
    put("defaults", [], [token])
    put("all_options", ["--host", "::1", "--port", "+80", "--preview-width", "320", "--preview-height", "180"], [token])
    put("port_minus_zero", ["--port", "-0"], [token])
    put("port_65536", ["--port", "65536"], [token])
    put("port_minus_one", ["--port", "-1"], [token])
    put("name_without_value", ["--host"], [token])
    put("unknown_name", ["--verbose", "1"], [token])
    put("host_twice", ["--host", "a", "--host", "b"], [token])
    put("host_empty", ["--host", ""], [token])
    put("host_253", ["--host", "h" * 253], [token])
    put("preview_env", [], [token, "ZORV_PREVIEW_WIDTH=2", "ZORV_PREVIEW_HEIGHT=2"])
    put("preview_env_half", ["--preview-width", "2", "--preview-height", "2"], [token, "ZORV_PREVIEW_HEIGHT=2"])
    put("preview_odd", ["--preview-width", "639"], [token])
    put("preview_overflow", ["--preview-width", "99999999999999999999"], [token])
    put("token_15", [], ["ZORV_VIDEO_TOKEN=abcdefghijklmno"])
    put("token_128", [], ["ZORV_VIDEO_TOKEN=" + "a" * 128])
    put("token_dot", [], ["ZORV_VIDEO_TOKEN=abcdefghijklmno."])
    put("token_twice", [], [token, "ZORV_VIDEO_TOKEN=x"])
    put("no_token", [], ["PATH=/usr/bin"])


def frame_pool():
    def facts(pool_bytes, release_bytes, pool_sealed=1, release_sealed=1):
        return struct.pack(">qqBB", pool_bytes, release_bytes, pool_sealed, release_sealed)

    def announce(width, height, frame_id, slot, magic=b"ZSLT", reserved=0):
        return header(10, width, height, frame_id) + magic + struct.pack(">IH", slot, reserved)

    slot = 8294400
    write("frame_pool", "empty", b"")
    write("frame_pool", "two_slots", facts(2 * slot, 16))
    write("frame_pool", "not_sealed", facts(2 * slot, 16, 0, 1))
    write("frame_pool", "counters_short", facts(3 * slot, 16))
    write("frame_pool", "too_many_slots", facts(65 * slot, 65 * 8))
    write("frame_pool", "negative_sizes", facts(-1, -8))
    write("frame_pool", "announcements",
          facts(slot, 8) + announce(1920, 1080, 1, 0) + announce(2, 2, 2, 1) + announce(1080, 1920, 3, 0))
    write("frame_pool", "slot_out_of_range", facts(slot, 8) + announce(64, 36, 1, 2) + announce(64, 36, 2, 0xFFFFFFFF))
    write("frame_pool", "bad_magic_and_reserved",
          facts(slot, 8) + announce(64, 36, 1, 0, magic=b"ZSLt") + announce(64, 36, 2, 0, reserved=1))
    write("frame_pool", "ids_out_of_order", facts(slot, 8) + announce(64, 36, 5, 0) + announce(64, 36, 5, 1))
    write("frame_pool", "pixel_frame_among_them", facts(slot, 8) + frame(2, 2, 1) + announce(2, 2, 2, 0))


if __name__ == "__main__":
    record_stream()
    frame_pool()
    client_line()
    recording_command()
    nal_walk()
    options()
