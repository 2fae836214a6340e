"""Takes back to back (bench.py --keep-up and --splits): six 10-second takes, each split from the next.

A 1920x1080 source at 30 fps through the shared frame pool, one stream
client watching, the takes 1920x1080 at 30. The bench writes each split as a
parent does: a `record_stop` for the take with `stopped_at` T and a
`record_start` for the next with `started_at` T, both in one write, T being
time.monotonic() + 0.02 s when they are written. Every frame written before
them is then captured before T and belongs to the older take, every later one
to the newer; the encoder keeps the two takes alive side by side until the
older one is saved.

A boundary kept every frame when every frame written in the second around T
is in one of the two movies. The frames are found in the movies by time: a
frame's write time (the end of its announcement's write, within a millisecond
or two of the moment the encoder reads it, its capture time) against the
presentation times of the movie's samples (ffprobe), each movie's time 0
being its take's origin, its `started_at`. A sample at time p was captured at
origin + p, matched within half a frame interval; the first sample of a movie
is shown from the origin whenever it was captured, so it is the first frame
captured at or after the origin, within a frame interval. The takes' final
statuses then have to add up: the older take's frames + the newer one's +
what either throttled, replaced or dropped = the frames written from the
older one's start to the newer one's end. When they do, a frame of the
window found in neither movie is one of those throttled, replaced or
dropped, so "0 missing" says also that nothing was lost at the boundary.

The encoder's VmRSS and thread count (/proc/PID/status) are read every 20 ms
and set apart: one take recording (the first, before the first split), two
takes alive (from a split to the older take's final status) and after the
older take's final status until the next split, to show that what the older
take held goes back.
"""

import json
import os
import statistics
import subprocess
import threading
import time
import uuid

SOURCE_FPS = 30
TAKES = 6
TAKE_SECONDS = 10
TAKE_FRAMES = TAKE_SECONDS * SOURCE_FPS
TAKE_RESOLUTION = "1920x1080"
# Frames before the first take, so that the stream's session is open, and after the last.
LEAD_FRAMES = 45
TAIL_FRAMES = 30
# How far ahead of the commands' write a split is set: every frame written before them is then read before
# it, on a loaded machine too.
SPLIT_AHEAD_SECONDS = 0.02
# The frames judged at a boundary: those written this long either side of T.
WINDOW_SECONDS = 0.5
# How long after its write the encoder may read a frame, at most, for the judgement: a frame written this
# little before a take's origin may be its first.
READ_SLACK_SECONDS = 0.005
SAMPLE_SECONDS = 0.02


def frame_interval():
    return 1.0 / SOURCE_FPS


def plan():
    """(total frames, {frame index: event}) for the run: index LEAD_FRAMES starts take 0, every
    TAKE_FRAMES later one take is split from the next, and the last one is stopped TAKE_FRAMES after its
    start. Each event is ("start", take), ("split", older, newer) or ("stop", take), written before the
    frame of that index."""
    events = {LEAD_FRAMES: ("start", 0)}
    for take in range(1, TAKES):
        events[LEAD_FRAMES + take * TAKE_FRAMES] = ("split", take - 1, take)
    events[LEAD_FRAMES + TAKES * TAKE_FRAMES] = ("stop", TAKES - 1)
    return LEAD_FRAMES + TAKES * TAKE_FRAMES + TAIL_FRAMES, events


def match_samples(writes, origin, presented, interval, taken):
    """Which frames a movie holds: {frame id: sample index}, matching each sample to a frame written.

    writes: [(write time, frame id)] sorted by time; origin: the movie's time 0 on the same clock;
    presented: the samples' presentation times in seconds, sorted; taken: frame ids already found in
    another movie, which this one cannot hold. A sample after the first was captured at origin + p: it
    holds the frame written nearest that, within half an interval. The first is shown from the origin
    whenever it was captured: it holds the first frame captured at or after the origin, the earliest
    written from READ_SLACK_SECONDS before it (read after it) to an interval after it."""
    found = {}
    used = set(taken)
    start = 0
    for index, p in enumerate(presented):
        first = index == 0 and p < interval / 2
        if first:
            low, high, centre = origin - READ_SLACK_SECONDS, origin + interval, None
        else:
            low, high, centre = origin + p - interval / 2, origin + p + interval / 2, origin + p
        while start < len(writes) and writes[start][0] < low - interval:
            start += 1
        best = None
        for at, frame_id in writes[start:]:
            if at >= high:
                break
            if at < low or frame_id in used:
                continue
            if first:
                best = (at, frame_id)
                break
            if best is None or abs(at - centre) < abs(best[0] - centre):
                best = (at, frame_id)
        if best is not None:
            found[best[1]] = index
            used.add(best[1])
    return found


def status_total(status):
    """frames + throttled + replaced + dropped of a final status: every frame that reached the take."""
    return sum(int(status.get(key, 0) or 0) for key in ("frames", "throttled", "replaced", "dropped"))


def judge_boundary(writes, split_at, older, newer, interval=None, window=WINDOW_SECONDS):
    """One boundary's verdict.

    writes: {frame id: write time}; split_at: T. older and newer: {"origin": time 0 of its movie,
    "presented": [sample times], "status": final status, "written": frames written in its span}.
    Returns a dict: the window's frame ids, those found in each movie and those in neither ("missing"),
    the older movie's last frame and the newer one's first (id, write time - T), the status sum against
    the frames written, and "kept": nothing missing, every final status "saved", and the sum adding up."""
    interval = interval or frame_interval()
    ordered = sorted((at, frame_id) for frame_id, at in writes.items())
    in_window = [frame_id for at, frame_id in ordered if split_at - window <= at < split_at + window]
    in_older = match_samples(ordered, older["origin"], older["presented"], interval, ())
    in_newer = match_samples(ordered, newer["origin"], newer["presented"], interval, in_older)
    window_older = [frame_id for frame_id in in_window if frame_id in in_older]
    window_newer = [frame_id for frame_id in in_window if frame_id in in_newer]
    missing = [frame_id for frame_id in in_window if frame_id not in in_older and frame_id not in in_newer]
    total = status_total(older["status"]) + status_total(newer["status"])
    written = older["written"] + newer["written"]
    lost = {key: int(older["status"].get(key, 0) or 0) + int(newer["status"].get(key, 0) or 0)
            for key in ("throttled", "replaced", "dropped")}
    saved = older["status"].get("state") == "saved" and newer["status"].get("state") == "saved"

    def edge(frame_id):
        return None if frame_id is None else (frame_id, writes[frame_id] - split_at)
    return {
        "window": in_window, "missing": missing,
        "offsets": {frame_id: writes[frame_id] - split_at for frame_id in in_window}, "older_frames": window_older, "newer_frames": window_newer,
        "older_last": edge(max(window_older, default=None)), "newer_first": edge(min(window_newer, default=None)),
        "status_total": total, "written": written, "lost": lost, "saved": saved,
        "kept": not missing and saved and total == written and bool(in_window),
    }


def boundary_line(number, verdict, older_status, newer_status):
    """`boundary N: take N ends with frame F written -12.3 ms from T, take N+1 starts with ...; 0 missing`."""
    def edge(name, found):
        if found is None:
            return f"{name} none of the window"
        return f"{name} frame {found[0]} written {found[1] * 1000:+.1f} ms from T"
    missing = verdict["missing"]
    lost = verdict["lost"]

    def missing_at(frame_id):
        return f"{frame_id} at {verdict['offsets'][frame_id] * 1000:+.0f} ms"
    sums = (f"{older_status.get('frames', 0)} + {newer_status.get('frames', 0)} frames + {lost['throttled']} "
            f"throttled + {lost['replaced']} replaced + {lost['dropped']} dropped = {verdict['status_total']} of "
            f"{verdict['written']} written")
    states = "" if verdict["saved"] else (f"; states {older_status.get('state', 'no final status')}, "
                                          f"{newer_status.get('state', 'no final status')}")
    return (f"boundary {number}: {edge(f'take {number} ends with', verdict['older_last'])}, "
            f"{edge(f'take {number + 1} starts with', verdict['newer_first'])}; {len(missing)} missing of "
            f"{len(verdict['window'])} written within {WINDOW_SECONDS:g} s"
            + (f" ({', '.join(missing_at(frame_id) for frame_id in missing)})" if missing else "")
            + f"; {sums}{states}: {'kept every frame' if verdict['kept'] else 'lost frames'}")


def splits_line(where, verdicts):
    kept = sum(1 for verdict in verdicts if verdict["kept"])
    return f"splits ({where}): {kept} of {len(verdicts)} kept every frame"


def presentation_times(path):
    """The movie's samples' presentation times in seconds, sorted (ffprobe's packets, edit list applied),
    or None when ffprobe cannot read it."""
    try:
        done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "packet=pts_time", "-of", "json", path], capture_output=True, text=True, timeout=60)
        packets = json.loads(done.stdout)["packets"]
        return sorted(float(packet["pts_time"]) for packet in packets)
    except (OSError, ValueError, KeyError, subprocess.TimeoutExpired):
        return None


def read_process(pid):
    """(VmRSS in MiB, threads) of a process, or None once it is gone."""
    rss = threads = None
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as file:
            for line in file:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        return None
    return (rss, threads) if rss is not None and threads is not None else None


class Sampler:
    """Reads a process's VmRSS and threads every SAMPLE_SECONDS on a thread of its own: [(time, rss, threads)]."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(SAMPLE_SECONDS):
            figures = read_process(self.pid)
            if figures is None:
                return
            self.samples.append((time.monotonic(), *figures))

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def phase_peaks(samples, phases):
    """{phase name: {"rss": peak MiB, "threads": most, "rss_median", "threads_median", "samples"}} over
    [(name, from, until)] time spans; a name may cover several spans."""
    spans = {}
    for name, since, until in phases:
        spans.setdefault(name, []).extend((rss, threads) for at, rss, threads in samples if since <= at < until)
    return {name: {"rss": max(rss for rss, _ in values), "threads": max(threads for _, threads in values),
                   "rss_median": statistics.median(rss for rss, _ in values),
                   "threads_median": statistics.median(threads for _, threads in values), "samples": len(values)}
            for name, values in spans.items() if values}


PHASES = (("one", "one take recording"), ("two", "two takes alive"),
          ("after", "after the older take's final status"))


def resources_line(where, peaks):
    parts = []
    for key, label in PHASES:
        if key in peaks:
            figures = peaks[key]
            parts.append(f"{label}: VmRSS peak {figures['rss']:.0f} MiB (median {figures['rss_median']:.0f}), "
                         f"up to {figures['threads']} threads (median {figures['threads_median']:g})")
        else:
            parts.append(f"{label}: not seen")
    return f"encoder resources ({where}): " + "; ".join(parts)


def per_split_line(per_split):
    """Each split's VmRSS median and peak and median threads, two takes alive -> after the older's end."""
    def figures(peaks, key):
        if key not in peaks:
            return "-"
        found = peaks[key]
        return f"{found['rss_median']:.0f}/{found['rss']:.0f} MiB {found['threads_median']:g} threads"
    return ("per split, VmRSS median/peak and median threads, two takes alive -> after: "
            + "; ".join(f"{number} {figures(peaks, 'two')} -> {figures(peaks, 'after')}"
                        for number, peaks in enumerate(per_split, 1)))


def back_to_back(bench, tools, clip, cpus, scratch):
    """One run on `cpus`: the boundaries' verdicts, the takes' final statuses and the resource peaks."""
    workdir = os.path.join(scratch, f"back-to-back-{len(cpus)}")
    os.makedirs(workdir, exist_ok=True)
    total, events = plan()
    takes = [{"id": str(uuid.uuid4()), "path": os.path.join(workdir, f"take-{number + 1}.mp4")}
             for number in range(TAKES)]
    commands_at = {}  # frame index: when its commands were written

    def start_command(take, at):
        takes[take]["origin"] = at
        return {"type": "record_start", "id": takes[take]["id"], "path": takes[take]["path"],
                "resolution": TAKE_RESOLUTION, "target_fps": SOURCE_FPS, "started_at": at}

    def on_frame(index, now):
        event = events.get(index)
        if event is None:
            return []
        commands_at[index] = now
        if event[0] == "start":
            # Its origin is the moment of the command: every frame written after it is captured later.
            return [bench.command_record(start_command(event[1], now))]
        if event[0] == "stop":
            takes[event[1]]["end"] = now
            return [bench.command_record({"type": "record_stop", "id": takes[event[1]]["id"]})]
        _, older, newer = event
        split_at = now + SPLIT_AHEAD_SECONDS
        takes[older]["end"] = split_at
        # Both in one record write: the stop, then the start.
        return [bench.command_record({"type": "record_stop", "id": takes[older]["id"], "stopped_at": split_at})
                + bench.command_record(start_command(newer, split_at))]

    with bench.pinned(cpus):
        run = bench.EncoderRun(tools, workdir, clients=1, road="shared memory")
        sampler = Sampler(run.pid)
        try:
            log = bench.WriteLog()
            written = bench.write_frames(run.process.stdin.fileno(), clip, total, SOURCE_FPS, records=True,
                                         log=log, on_frame=on_frame, pool=run.pool)
            last = takes[-1]["id"]
            run.events.wait_for(lambda e: e.get("type") == "recording" and e.get("id") == last
                                and e.get("state") in ("saved", "failed"), 30)
            sampler.stop()
            status, _, _ = run.finish()
        except BaseException:
            sampler.stop()
            run.abandon()
            raise
    received = run.receive_log()
    # The analysis levels each take ran at, one line a take as it closes: in the takes' order.
    with open(os.path.join(workdir, "encoder.stderr"), encoding="utf-8", errors="replace") as file:
        levels = [line.strip()[len("take levels: "):] for line in file if line.startswith("take levels: ")]
    # A frame's write time is when its announcement was in the pipe: the encoder reads it from then on.
    writes = {frame_id: at for frame_id, at in log.end.items()}
    for number, take in enumerate(takes):
        take["levels"] = levels[number] if number < len(levels) else None
        # The first final line, not one of its repeats: when it came is when the take was done.
        final = run.events.wait_for(lambda e, id_=take["id"]: e.get("type") == "recording" and e.get("id") == id_
                                    and e.get("state") in ("saved", "failed"), 0)
        take["status"] = dict(final) if final else {"state": "no final status"}
        take["final_at"] = final.received_at if final is not None else None
        take["written"] = sum(1 for at in writes.values() if take["origin"] <= at < take["end"])
        take["presented"] = presentation_times(take["path"]) if os.path.exists(take["path"]) else None
    verdicts = []
    for number in range(1, TAKES):
        older, newer = takes[number - 1], takes[number]
        verdicts.append(judge_boundary(writes, newer["origin"], dict(older, presented=older["presented"] or []),
                                       dict(newer, presented=newer["presented"] or [])))
    # The first take's first second opens its sessions; its steady state is what one take holds.
    phases = [("one", takes[0]["origin"] + 1.0, takes[1]["origin"])]
    per_split = []
    for number in range(1, TAKES):
        older, newer = takes[number - 1], takes[number]
        split_write = commands_at[LEAD_FRAMES + number * TAKE_FRAMES]
        saved_at = older["final_at"] or newer["end"]
        spans = [("two", split_write, saved_at), ("after", saved_at, newer["end"] - SPLIT_AHEAD_SECONDS)]
        phases += spans
        per_split.append(phase_peaks(sampler.samples, spans))
    return {"written": written, "status": status, "late_writes": log.late(), "takes": takes,
            "verdicts": verdicts, "peaks": phase_peaks(sampler.samples, phases), "per_split": per_split,
            "stream_missed": len(set(range(bench.WARM_UP_FRAMES + 1, written + 1)) - set(received))}


def report(where, result):
    """The run's lines: the splits' count, one per boundary, the takes, the resources."""
    if result.get("error"):
        return [f"splits ({where}): error: {result['error']}"]
    lines = [splits_line(where, result["verdicts"])]
    takes = result["takes"]
    for number, verdict in enumerate(result["verdicts"], 1):
        lines.append("  " + boundary_line(number, verdict, takes[number - 1]["status"], takes[number]["status"]))
    lines.append("  takes: " + "; ".join(
        f"{number} {take['status'].get('state')} {take['status'].get('frames', 0)} frames "
        f"{float(take['status'].get('duration', 0) or 0):.3f} s, {take['status'].get('replaced', 0)} replaced"
        + (f" ({', '.join(take['levels'].split(', ')[:3])})" if take.get("levels") else "")
        for number, take in enumerate(takes, 1))
        + f"; stream frames missed {result['stream_missed']}; late writes {result['late_writes']}; "
        f"exit status {result['status']}")
    lines.append("  " + resources_line(where, result["peaks"]))
    lines.append("  " + per_split_line(result["per_split"]))
    return lines


def kept(result):
    return (not result.get("error") and result["status"] == 0
            and all(verdict["kept"] for verdict in result["verdicts"]))


def measure(bench, tools, clip, available, scratch):
    """The case on 2 pinned CPUs and on all of them (once where all are 2): {where: result}."""
    results = {}
    for count in sorted({2, len(available)}):
        if count > len(available):
            continue
        where = f"{count} pinned CPUs" if count < len(available) else f"all {count} CPUs"
        bench.progress(f"back-to-back takes on {where}: {TAKES} takes of {TAKE_SECONDS} s, {TAKE_RESOLUTION} at "
                       f"{SOURCE_FPS} from a {SOURCE_FPS} fps source, through the shared frame pool, a viewer")
        try:
            results[where] = back_to_back(bench, tools, clip, set(available[:count]), scratch)
        except RuntimeError as error:
            results[where] = {"error": str(error)}
        for line in report(where, results[where]):
            bench.progress("    " + line.strip())
    return results
