#!/usr/bin/env python3
"""The closing summary of scripts/demo: what came out of the run, read from
its output directory (the take, the stream, the feeder's and the viewer's
logs and the encoder's event lines), with ffprobe for the movies.

    demo_summary.py OUT TAKE STREAM FEED_STATUS VIEW_STATUS

Exits 1 when something essential did not work: no playable take, no
stream, or the feeder failed. Needs the project's Python client on
PYTHONPATH.
"""

import json
import os
import subprocess
import sys

from zorvane import parse_event, percentile

KEEPS_NEWEST = ("(each encoder keeps only the newest waiting frame, so the stream never falls behind the "
                "camera)")


def input_frames(count):
    return f"{count} input frame" + ("" if count == 1 else "s")


def other_reasons(them):
    """What else the encoder counts in dropped_raw (docs/protocol.md,
    section 2), for frames called `them`."""
    return (f"nobody needed {them} then (no viewer connected and no take running, as before the viewer "
            f"connected), the encoder had no memory for {them}, or a newer one came before the encoder got to "
            f"{them}")


def not_shown(dropped, replaced):
    """What the counts of one stats line say of the input frames the stream
    did not show: `dropped` is its dropped_raw, `replaced` its
    preview_replaced (each also in dropped_raw), None where the line has
    none."""
    if not dropped:
        return "no input frame was dropped"
    total = f"{input_frames(dropped)} {'was' if dropped == 1 else 'were'} not shown"
    if replaced is None:
        return f"{total} (that stats line does not say why)"
    busy = "replaced by a newer one while the stream's encoder was busy"
    if replaced >= dropped:
        return f"{total}, {'' if dropped == 1 else 'all '}{busy} {KEEPS_NEWEST}"
    them = "it" if dropped == 1 else "them"
    if replaced == 0:
        return f"{total}, {'not' if dropped == 1 else 'none'} {busy}: {other_reasons(them)}"
    rest = dropped - replaced
    return (f"{total}: {replaced} {busy} {KEEPS_NEWEST}, and {rest} because "
            f"{other_reasons('it' if rest == 1 else 'them')}")


def counts_line(events):
    """The stats line the summary's counts come from: the last one that
    says why frames were not shown (only the lines with the diagnostic keys
    do), else the last one; None without any."""
    stats = [event for event in events if event.get("type") == "stats"]
    full = [event for event in stats if event.get("preview_replaced") is not None]
    return (full or stats or [None])[-1]


def encoder_summary(fed, stats):
    """The summary's line on the encoder: `fed` frames were written, `stats`
    is the line from counts_line()."""
    which = "last full stats line" if stats.get("preview_replaced") is not None else "last stats line"
    return (f"  encoder: {fed} frames fed, {stats.get('encoded_frames')} stream frames encoded by the {which}; "
            f"{not_shown(stats.get('dropped_raw'), stats.get('preview_replaced'))}")


def road(feed_log):
    """The summary's line on how the frames reached the encoder, from the
    feeder's standard error (`feed_log`, its text); None when it does not say."""
    lines = feed_log.splitlines()
    missing = [line for line in lines if "no shared frame pool (" in line]
    for line in lines:
        if " ready on port " in line and "frames through the shared frame pool" in line:
            return "  frames: through the shared frame pool, each drawn into a slot the encoder reads in place"
        if " ready on port " in line and "frames through the pipe" in line:
            why = missing[0].split("no shared frame pool (", 1)[1].rsplit(")", 1)[0] if missing else "as asked"
            return f"  frames: through the pipe ({why})"
    return None


def probe(path, count):
    command = ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "stream=codec_name,profile,width,height,nb_frames,nb_read_frames,duration:format=duration",
               "-of", "json", path]
    if count:
        command.insert(1, "-count_frames")
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        return None, result.stderr.strip().splitlines()[-1:] or ["ffprobe failed"]
    data = json.loads(result.stdout)
    streams = data.get("streams") or [None]
    return streams[0], data.get("format", {})


def size_text(path):
    size = os.path.getsize(path)
    return f"{size / 1e6:.2f} MB" if size >= 1e5 else f"{size / 1e3:.1f} kB"


def read_log(path, columns):
    rows = {}
    try:
        with open(path, encoding="ascii") as file:
            for line in file:
                fields = line.split()
                if len(fields) == columns:
                    rows[int(fields[0])] = [float(value) for value in fields[1:]]
    except OSError:
        pass
    return rows


def main(arguments):
    out, take, stream, feed_status, view_status = arguments
    feed_status, view_status = int(feed_status), int(view_status)
    essential_ok = True

    print()
    print("Summary")
    print(f"  output directory: {out}")

    if os.path.isfile(take) and os.path.getsize(take) > 0:
        info, fmt = probe(take, count=False)
        if info:
            duration = float(info.get("duration") or fmt.get("duration") or 0)
            print(f"  take:   {take}")
            print(f"          {info.get('codec_name')} {info.get('profile')}, {info.get('width')}x{info.get('height')}, "
                  f"{info.get('nb_frames')} frames, {duration:.2f} s, {size_text(take)}")
        else:
            essential_ok = False
            print(f"  take:   {take} is not a readable movie: {fmt[0]}")
    else:
        essential_ok = False
        print("  take:   no MP4 was written")

    received = read_log(os.path.join(out, "receive.log"), 2)
    if os.path.isfile(stream) and os.path.getsize(stream) > 0:
        info, fmt = probe(stream, count=True)
        if info:
            seconds = ""
            if len(received) > 1:
                times = sorted(value[0] for value in received.values())
                seconds = f", received over {times[-1] - times[0]:.2f} s"
            print(f"  stream: {stream}")
            print(f"          {info.get('codec_name')} {info.get('profile')}, {info.get('width')}x{info.get('height')}, "
                  f"{info.get('nb_read_frames')} frames (Matroska, stamped with their arrival times{seconds}), "
                  f"{size_text(stream)}")
            print(f"          play it at the speed it came: ffplay {stream}")
        else:
            essential_ok = False
            print(f"  stream: {stream} is not readable H.264: {fmt[0]}")
    else:
        essential_ok = False
        print("  stream: nothing was received")

    written = read_log(os.path.join(out, "write.log"), 3)
    from_start = [(received[i][0] - written[i][0]) * 1000 for i in received if i in written]
    from_end = [(received[i][0] - written[i][1]) * 1000 for i in received if i in written]
    if from_start:
        print(f"  latency, frame written -> whole frame packet received, {len(from_start)} frames:")
        print(f"          from write start p50 {percentile(from_start, 0.5):.1f} ms, "
              f"p99 {percentile(from_start, 0.99):.1f} ms; "
              f"from write end p50 {percentile(from_end, 0.5):.1f} ms, p99 {percentile(from_end, 0.99):.1f} ms")

    try:
        with open(os.path.join(out, "feed.log"), encoding="utf-8", errors="replace") as file:
            frames = road(file.read())
    except OSError:
        frames = None
    if frames:
        print(frames)

    events = []
    try:
        with open(os.path.join(out, "events.jsonl"), encoding="utf-8") as file:
            events = [parse_event(line) for line in file]
    except OSError:
        pass
    stats = counts_line(events)
    final_take = None
    for event in events:
        if event.get("type") == "recording" and event.get("state") in ("saved", "failed"):
            final_take = event
    if stats:
        print(encoder_summary(len(written), stats))
    if final_take is None or final_take.get("state") != "saved":
        essential_ok = False
        reason = final_take.get("error") if final_take else "no final status"
        print(f"  the take was not saved: {reason}")
    if feed_status != 0:
        print(f"  the encoder exited with status {feed_status} (see {os.path.join(out, 'feed.log')})")
    if view_status != 0:
        print(f"  the viewer ended with status {view_status} (see {os.path.join(out, 'view.log')})")
    return 0 if essential_ok and feed_status == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
