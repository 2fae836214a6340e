#!/usr/bin/env python3
"""Measures the encoder process against the equivalent ffmpeg pipeline.

Both get the same noisy 1920x1080 RGBA clip, rows reversed, written by this
script the same way, and do the same jobs with the same x264 settings: a
640x360 Baseline stream alone, and beside a 1920x1080 or a 1080x720
High-profile take into an MP4. ffmpeg reads the pixels from its standard
input; the encoder gets them by both of its roads, side by side, each case's
runs alternating: through the pipe, and copied into a slot of the shared
frame pool and announced (docs/protocol.md section 9). Figures per job and
peer:

- throughput with input as fast as it can be written (frames per second) and
  the CPU seconds per frame kept (getrusage of the child, all its threads,
  over the frames its output holds: the stream's, or with a take the take's,
  shown beside it: the encoder's take keeps what its pacing lets through);
- at 60 frames per second of real-time input: CPU per frame kept, the latency
  from frame written to frame out, and what was not received or fell behind.

The encoder's end point is the stream client holding the whole frame packet
(zorvane-view's receive log); ffmpeg's is the arrival of the frame's access
unit delimiter on its stream pipe (x264 hands over only whole pictures).
Latency counts from the start of the frame's write (through the pool, from the
wait for a free slot), and also from its end; each road's is set beside a
take over alone against the goal, and the pool's beside a take against its
own bound in ms.

--keep-up runs the takes that must keep up beside the 60 fps stream on 2 and 4
pinned CPUs and on all of them (writer included), each run through the pipe
and then through the pool, and says in how many runs of each road they did,
with each road's latency; five takes started and stopped beside the stream
through each road; and the stream alone as fast as possible on 2 pinned CPUs
and on all of them, through each road, against the frames the writer got into
it (the input ceiling) and against ffmpeg; and six takes back to back through the
pool on 2 pinned CPUs and on all, each split from the next at a time given, the
frames around each split found in the two movies (bench/splits.py; --splits
runs only these).

--quality records each take in real time beside the stream on 2 and on 4
pinned CPUs, one line per case with its SSIM, PSNR, frames kept and real bit
rate beside ffmpeg veryfast's, and the goal's verdict; and the stream's
latency beside a take over alone (bench/quality.py).

--inputs sets the two ways frames reach the encoder side by side, the pipe
and the shared frame pool, on 2 pinned CPUs and on all of them: the input
ceiling, the stream alone against ffmpeg with every frame offered only when
the stream's encoder can take it (so that it encodes every frame, as ffmpeg
does) and how many of the frames written the viewer got, the writer's CPU
per frame against one copy of a frame into a slot, and the encoder's CPU to
take a frame in (bench/inputs.py).

--soak MINUTES runs the encoder alone for a long time at 1920x1080 and 60 fps
with two clients and a take every 20 s, and reports its memory, descriptors
and every take's outcome.

Standard library only.
"""

import argparse
import ctypes
import json
import mmap
import os
import re
import resource
import secrets
import shutil
import signal
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "clients", "python"))
import zorvane  # noqa: E402  the records, the event reader and the percentile the tests use too
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from movie_costs import movie_costs  # noqa: E402
import splits  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
FRAME_BYTES = WIDTH * HEIGHT * 4
REAL_TIME_FPS = 60
CLIP_FRAMES = 300
# The first frames pay for opening the encoders on both sides; they say
# nothing about the steady state.
WARM_UP_FRAMES = 10
# A write that starts this much after its planned moment means the reader is
# not keeping up: the frame's latency then includes a backlog. (Moving 8 MB
# through a pipe takes about 6 ms; a busy machine adds a few ms now and then.)
LATE_WRITE_SECONDS = 0.004
# Full runs repeat the whole plan while the projected total stays under this.
FULL_BUDGET_SECONDS = 270
FULL_MAX_REPEATS = 3
PIPE_BYTES = 1 << 20
# The two ways frames reach the encoder (docs/protocol.md section 9): pixels
# through the pipe, or copied into a slot of the shared frame pool and
# announced through it.
ROADS = ("pipe", "shared memory")
# How long the writer waits for the encoder to give a slot back before the
# run counts as failed: far past any backlog a keeping-up run meets.
SLOT_WAIT_SECONDS = 10
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FRAME_HEADER = zorvane.HEADER  # payload length, width, height, frame id


def progress(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def usable_cores():
    return len(os.sched_getaffinity(0))


# ---------------------------------------------------------------------------
# The encoder's x264 settings, as zorvane-frame-bench --settings prints them
# from the encoder's own code, so that the peer follows whatever the encoder
# is tuned to.
THREADS = {}
ANALYSIS = {}


def read_encoder_settings(build_dir=None):
    """{kind: settings} from the built frame bench; its thread and analysis tables go to THREADS and ANALYSIS."""
    tool = os.path.join(build_dir or os.path.join(REPO, "build"), "bin", "zorvane-frame-bench")
    done = subprocess.run([tool, "--settings"], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"bench: {tool} --settings failed: {done.stderr.strip()}")
    settings = json.loads(done.stdout)
    THREADS.clear()
    THREADS.update(settings.pop("threads"))
    ANALYSIS.clear()
    ANALYSIS.update(settings.pop("analysis"))
    return settings


def threads_for(width, height, cores):
    """The encoder's sliced threads for a session of this size on `cores` CPUs."""
    table = THREADS[f"{width}x{height}"]
    return table[min(max(cores, 1), len(table)) - 1]


def analysis_for(width, height, cores):
    """What the encoder's session of this size opens with on `cores` CPUs, beyond its kind's switches."""
    table = ANALYSIS.get(f"{width}x{height}")
    return table[min(max(cores, 1), len(table)) - 1] if table else {}


def x264_params(settings, width, height, cores, rate):
    key_interval = rate  # one key frame a second
    params = [
        f"threads={threads_for(width, height, cores)}", "sliced-threads=1",
        "sync-lookahead=0", "rc-lookahead=0", "mbtree=0", "bframes=0", "force-cfr=1",
        f"keyint={key_interval}", f"min-keyint={key_interval // 2 + 1}", "scenecut=0",
        f"cabac={int(settings['cabac'])}", f"8x8dct={int(settings['transform8x8'])}",
        "deblock=0,0" if settings["deblock"] else "no-deblock=1",
        "colorprim=smpte170m", "transfer=smpte170m", "colormatrix=smpte170m",
    ]
    # Later options win: the analysis the encoder opens with on these CPUs,
    # CABAC included (a take's start level may turn it on).
    params += [f"{name}={int(value) if isinstance(value, bool) else value}"
               for name, value in analysis_for(width, height, cores).items()]
    return ":".join(params)


def describe_settings(kinds):
    parts = []
    for kind in ("stream", "take"):
        s = kinds[kind]
        tools = [name for name, on in (("cabac", s["cabac"]), ("8x8dct", s["transform8x8"]),
                                       ("deblock", s["deblock"])) if on]
        parts.append(f"{kind} {s['preset']}/zerolatency {s['profile']} {s['bitrate'] // 1000} kb/s"
                     + (" +" + "+".join(tools) if tools else ""))
    return ", ".join(parts)


# ---------------------------------------------------------------------------
# Jobs and the peer's commands.

class Job:
    def __init__(self, key, label, take=None):
        self.key = key
        self.label = label
        self.take = take  # (resolution label, width, height) or None


JOBS = [
    Job("stream", "stream 640x360"),
    Job("take1080", "stream + 1920x1080 take", ("1920x1080", 1920, 1080)),
    Job("take720", "stream + 1080x720 take", ("1080x720", 1080, 720)),
]

# The comparison's peers: the encoder fed through each road, and ffmpeg
# (which reads its standard input). "encoder" stays the pipe's key, as in the
# figures of earlier runs.
ENCODER_PEERS = {"encoder": "pipe", "encoder-shm": "shared memory"}
PEERS = tuple(ENCODER_PEERS) + ("ffmpeg",)
PEER_LABELS = {"encoder": "encoder (pipe)", "encoder-shm": "encoder (shared memory)", "ffmpeg": "ffmpeg"}


def comparison_plan(jobs=JOBS):
    """One round of the comparison: [(job, peer, mode)], each job and mode run by every peer in turn, so
    that the two roads and ffmpeg of a case meet the same moment of a shared machine."""
    return [(job, peer, mode) for job in jobs for mode in ("max", "rt") for peer in PEERS]


def x264_arguments(settings, params):
    bitrate = settings["bitrate"]
    buffer = max(1000, int(bitrate * settings["vbvSeconds"]))
    return ["-c:v", "libx264", "-preset", settings["preset"], "-tune", "zerolatency",
            "-profile:v", settings["profile"], "-b:v", str(bitrate), "-maxrate", str(bitrate),
            "-bufsize", str(buffer), "-g", str(REAL_TIME_FPS), "-bf", "0",
            # libx264 takes the range from ffmpeg's own option, not from its params.
            "-color_range", "tv", "-x264-params", params]


def ffmpeg_command(job, kinds, cores, movie_path, latency):
    command = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
               "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{WIDTH}x{HEIGHT}",
               "-framerate", str(REAL_TIME_FPS), "-i", "pipe:0"]
    stream_params = x264_params(kinds["stream"], 640, 360, cores, REAL_TIME_FPS)
    if latency:
        stream_params += ":aud=1"
        stream_output = ["-flush_packets", "1", "-f", "h264", "pipe:1"]
    else:
        stream_output = ["-f", "h264", "/dev/null"]
    stream = x264_arguments(kinds["stream"], stream_params) + stream_output
    if job.take is None:
        return command + ["-vf", "vflip,scale=640:360,format=yuv420p"] + stream
    _, take_width, take_height = job.take
    if (take_width, take_height) == (WIDTH, HEIGHT):
        take_branch = "[b]format=yuv420p[r]"
    else:
        take_branch = (f"[b]scale={take_width}:{take_height}:force_original_aspect_ratio=decrease:"
                       f"force_divisible_by=2,pad={take_width}:{take_height}:(ow-iw)/2:(oh-ih)/2,"
                       "format=yuv420p[r]")
    graph = f"[0:v]vflip,split=2[a][b];[a]scale=640:360,format=yuv420p[s];{take_branch}"
    take_params = x264_params(kinds["take"], take_width, take_height, cores, REAL_TIME_FPS)
    return (command + ["-filter_complex", graph, "-map", "[s]"] + stream +
            ["-map", "[r]"] + x264_arguments(kinds["take"], take_params) + ["-f", "mp4", movie_path])


# ---------------------------------------------------------------------------
# Source clip.

def source_clip(args, frames=CLIP_FRAMES):
    """A clip of at least `frames` frames: one kept by an earlier --keep-clips run, or a new one of just
    that many (8.3 MB a frame) in args.clip_dir, which is removed at the end unless --keep-clips."""
    for folder in dict.fromkeys([args.kept_clips, args.clip_dir]):
        for count in range(CLIP_FRAMES, frames - 1, -1):
            path = os.path.join(folder, f"clip-{WIDTH}x{HEIGHT}-{count}.rgba")
            if os.path.exists(path) and os.path.getsize(path) == FRAME_BYTES * count:
                return path
    path = os.path.join(args.clip_dir, f"clip-{WIDTH}x{HEIGHT}-{frames}.rgba")
    os.makedirs(args.clip_dir, exist_ok=True)
    progress(f"making the source clip {path} ({FRAME_BYTES * frames / 1e9:.1f} GB)")
    partial = path + ".partial"
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate={REAL_TIME_FPS},noise=alls=8:allf=t,vflip",
                    "-frames:v", str(frames), "-pix_fmt", "rgba", "-f", "rawvideo", partial], check=True)
    if os.path.getsize(partial) != FRAME_BYTES * frames:
        raise RuntimeError("ffmpeg made a clip of the wrong size")
    # On the disk before anything is measured: 2.5 GB still being written
    # back held a take's first fsync for most of a second, and its queue
    # then dropped pictures.
    with open(partial, "rb") as file:
        os.fsync(file.fileno())
    os.replace(partial, path)
    return path


class Clip:
    def __init__(self, path):
        self.path = path
        self._file = open(path, "rb")
        # A private mapping, only ever read, so that its address can be had
        # for mlock.
        self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_COPY)
        self.view = memoryview(self._map)
        self.frames = len(self._map) // FRAME_BYTES
        # Every page in memory now, and kept there: the machines here reclaim
        # memory that looks idle, and a writer that then waits for the disk
        # in the middle of a frame makes late writes and bursts that the
        # encoder is blamed for (stalls of 200 ms seen in the middle of runs).
        if not self._lock():
            for offset in range(0, len(self._map), mmap.PAGESIZE):
                self._map[offset]

    def _lock(self):
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            address = ctypes.addressof(ctypes.c_char.from_buffer(self._map))
            return libc.mlock(ctypes.c_void_p(address), ctypes.c_size_t(len(self._map))) == 0
        except (OSError, AttributeError, TypeError, ValueError):
            return False

    def frame(self, index):
        start = (index % self.frames) * FRAME_BYTES
        return self.view[start:start + FRAME_BYTES]


# ---------------------------------------------------------------------------
# Writing frames.

def widen_pipe(fd):
    try:
        import fcntl
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    except (OSError, AttributeError):
        pass  # a hint; the default size works too


def write_all(fd, parts):
    """The client's write of a list of buffers; False when the reader went away."""
    try:
        zorvane.write_all(fd, parts)
    except OSError:
        return False
    return True


command_record = zorvane.command_record


class WriteLog:
    def __init__(self):
        self.planned = {}
        self.start = {}
        self.end = {}
        self.first_start = None
        self.cpu_seconds = 0  # the writer's own, CPU it took from the pinned CPUs

    def cpu_per_frame_ms(self, written):
        return self.cpu_seconds / max(1, written) * 1000

    def late(self):
        return sum(1 for id_, start in self.start.items()
                   if id_ in self.planned and start - self.planned[id_] > LATE_WRITE_SECONDS)

    def input_fps(self, written):
        """Frames per second the writer got into the pipe, first write start to last write end."""
        if written < 2 or not self.end:
            return None
        return written / (max(self.end.values()) - self.first_start)

    def most_behind_ms(self):
        behind = [start - self.planned[id_] for id_, start in self.start.items() if id_ in self.planned]
        return max(behind) * 1000 if behind else None


def write_frames(fd, clip, count, fps, records, log, first_id=1, on_frame=None, pool=None):
    """Writes `count` frames, as records for the encoder or raw for ffmpeg.

    With fps None the frames go as fast as the reader takes them; otherwise
    frame i is due at t0 + i / fps and waits for that moment. `on_frame(index,
    now)` may return extra records to send before the frame (commands).
    With a `pool` (zorvane.FramePool) each frame is copied into a free slot
    and announced instead, its write then counting from the wait for the
    slot to the announcement's end. Returns the number of frames written."""
    writer = zorvane.FrameWriter(fd)
    started = own_cpu_seconds()
    try:
        return _write_frames(writer, clip, count, fps, records, log, first_id, on_frame, pool)
    finally:
        writer.close()
        log.cpu_seconds = own_cpu_seconds() - started


def _write_frames(writer, clip, count, fps, records, log, first_id, on_frame, pool):
    origin = time.monotonic()
    for index in range(count):
        frame_id = first_id + index
        if fps:
            planned = origin + index / fps
            delay = planned - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            log.planned[frame_id] = planned
        commands = on_frame(index, time.monotonic()) if on_frame else []
        pixels = clip.frame(index)
        start = time.monotonic()
        try:
            if commands:
                writer.write_bytes(*commands)
            if pool is not None:
                writer.write_bytes(pool.stage(WIDTH, HEIGHT, frame_id, [pixels], SLOT_WAIT_SECONDS))
            elif records:
                writer.write(FRAME_HEADER.pack(FRAME_BYTES, WIDTH, HEIGHT, frame_id), pixels)
            else:
                writer.write_bytes(pixels)
        except zorvane.SlotTimeout as error:  # before OSError, which it is too
            raise RuntimeError(f"frame {frame_id}: {error}") from None
        except OSError:
            return index  # the reader went away
        log.start[frame_id] = start
        log.end[frame_id] = time.monotonic()
        if log.first_start is None:
            log.first_start = start
    return count


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


# ---------------------------------------------------------------------------
# Child processes.

def wait_with_usage(process, timeout):
    """Waits for a child with wait4; returns (exit status, CPU seconds, end time)."""
    deadline = time.monotonic() + timeout
    signals = [signal.SIGTERM, signal.SIGKILL]
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            end = time.monotonic()
            process.returncode = os.waitstatus_to_exitcode(status)
            return process.returncode, usage.ru_utime + usage.ru_stime, end
        if time.monotonic() > deadline:
            if not signals:
                raise RuntimeError(f"pid {process.pid} does not end")
            progress(f"pid {process.pid} did not end in time, sending {signals[0].name}")
            process.send_signal(signals.pop(0))
            deadline = time.monotonic() + 5
        time.sleep(0.002)


def stop_process(process):
    if process and process.poll() is None:
        process.kill()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


# The encoder's event lines, read on a thread of their own.
Events = zorvane.EventReader


def final_take_status(events, take_id):
    return events.last(lambda e: e.get("type") == "recording" and e.get("id") == take_id
                       and e.get("state") in ("saved", "failed"))


def random_token():
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(32))


class Tools:
    def __init__(self, build_dir):
        self.encoder = os.path.join(build_dir, "bin", "zorvane-encoder")
        self.view = os.path.join(build_dir, "bin", "zorvane-view")
        self.frame_bench = os.path.join(build_dir, "bin", "zorvane-frame-bench")
        for path in (self.encoder, self.view, self.frame_bench):
            if not os.access(path, os.X_OK):
                raise SystemExit(f"bench: {path} is missing; build first (scripts/bench does)")


class EncoderRun:
    """One encoder process with its stream clients, for the duration of a job; with `road` "shared memory"
    its frames come through a frame pool of the clients' size (`pool`, for write_frames)."""

    def __init__(self, tools, workdir, clients, road="pipe"):
        if road not in ROADS:
            raise ValueError(f"no road {road!r}")
        self.workdir = workdir
        self.road = road
        self.token = random_token()
        self.env = dict(os.environ, ZORV_VIDEO_TOKEN=self.token)
        # The encoder then says on stderr which analysis levels its takes ran at.
        encoder_env = dict(self.env, ZORV_TAKE_LEVEL_LOG="1")
        self.stderr = open(os.path.join(workdir, "encoder.stderr"), "wb")
        self.pool = zorvane.FramePool() if road == "shared memory" else None
        try:
            self.process = subprocess.Popen([tools.encoder] + (self.pool.arguments if self.pool else []),
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                            env=encoder_env, pass_fds=self.pool.fds if self.pool else ())
        except BaseException:
            self._close_pool()
            self.stderr.close()
            raise
        if self.pool:
            self.pool.close_descriptors()  # the child has its own
        widen_pipe(self.process.stdin.fileno())
        self.events = Events(self.process.stdout)
        self.viewers = []
        ready = self.events.wait_for(lambda e: e.get("type") == "ready", 10)
        if not ready:
            self.abandon()
            raise RuntimeError("the encoder did not become ready")
        self.port = ready["port"]
        for number in range(clients):
            log = os.path.join(workdir, f"receive-{number}.log")
            summary = open(os.path.join(workdir, f"view-{number}.stderr"), "wb")
            viewer = subprocess.Popen([tools.view, "--port", str(self.port), "--output", "/dev/null",
                                       "--latency-log", log], stdout=subprocess.DEVNULL, stderr=summary,
                                      env=self.env)
            self.viewers.append((viewer, log, summary))
        connected = self.events.wait_for(lambda e: e.get("type") == "stats" and e.get("clients", 0) >= clients, 10)
        if not connected:
            self.abandon()
            raise RuntimeError(f"{clients} stream client(s) did not get in")

    @property
    def pid(self):
        return self.process.pid

    def send(self, record):
        return write_all(self.process.stdin.fileno(), [record])

    def finish(self, timeout=20):
        """Ends the input; returns (exit status, CPU seconds, end time)."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        outcome = wait_with_usage(self.process, timeout)
        for viewer, _, summary in self.viewers:
            try:
                viewer.wait(timeout=5)
            except subprocess.TimeoutExpired:
                stop_process(viewer)
            summary.close()
        self.events.join(5)
        self.stderr.close()
        self._close_pool()
        return outcome

    def _close_pool(self):
        if self.pool is not None:
            self.pool.close()
            self.pool = None

    def take_levels(self):
        """The levels the last take ran at, as the encoder reported them, or None (fixed settings)."""
        line = None
        with open(os.path.join(self.workdir, "encoder.stderr"), encoding="utf-8", errors="replace") as file:
            for text in file:
                if text.startswith("take levels: "):
                    line = text
        if line is None:
            return None
        found = re.match(r"take levels: start (\S+), end (\S+), (\d+) changes", line)
        return {"start": found.group(1), "end": found.group(2), "changes": int(found.group(3))} if found else None

    def abandon(self):
        for viewer, _, _ in self.viewers:
            stop_process(viewer)
        stop_process(self.process)
        self._close_pool()

    def receive_log(self, number=0):
        received = {}
        with open(self.viewers[number][1], encoding="ascii") as file:
            for line in file:
                fields = line.split()
                if len(fields) == 2:
                    received[int(fields[0])] = float(fields[1])
        return received


percentile = zorvane.percentile


def latencies(write_log, out_times):
    """p50/p99 in ms from write start and write end, over frames past the warm-up."""
    from_start = []
    from_end = []
    for frame_id, out in out_times.items():
        if frame_id <= WARM_UP_FRAMES or frame_id not in write_log.start:
            continue
        from_start.append((out - write_log.start[frame_id]) * 1000)
        from_end.append((out - write_log.end[frame_id]) * 1000)
    return {
        "p50_start": percentile(from_start, 0.50), "p99_start": percentile(from_start, 0.99),
        "p50_end": percentile(from_end, 0.50), "p99_end": percentile(from_end, 0.99),
        "measured": len(from_start), "latency_ms": from_start,
    }


def probe_movie(path):
    """ffprobe's view of a movie: (profile, WxH, frames, duration) or None."""
    try:
        result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=profile,width,height,nb_frames,duration", "-of", "json", path],
                                capture_output=True, text=True, timeout=30)
        stream = json.loads(result.stdout)["streams"][0]
        return {"profile": stream.get("profile"), "size": f"{stream.get('width')}x{stream.get('height')}",
                "frames": int(stream.get("nb_frames", 0)), "duration": float(stream.get("duration", 0))}
    except (OSError, ValueError, KeyError, IndexError, subprocess.TimeoutExpired):
        return None


# ---------------------------------------------------------------------------
# One measurement.

def measure_encoder(job, tools, clip, frames, fps, workdir, take_fps=REAL_TIME_FPS, road="pipe"):
    run = EncoderRun(tools, workdir, clients=1, road=road)
    take_id = None
    movie = os.path.join(workdir, "take.mp4")
    try:
        if job.take:
            take_id = str(uuid.uuid4())
            resolution, _, _ = job.take
            run.send(command_record({"type": "record_start", "id": take_id, "path": movie,
                                     "resolution": resolution, "target_fps": take_fps}))
        log = WriteLog()
        written = write_frames(run.process.stdin.fileno(), clip, frames, fps, records=True, log=log,
                               pool=run.pool)
        status, cpu, end = run.finish()
    except BaseException:
        run.abandon()
        raise
    received = run.receive_log()
    wall = end - log.first_start
    result = {
        "road": road, "written": written, "wall": wall, "cpu": cpu, "status": status,
        "frames_out": len(received), "fps": len(received) / wall,
        "cpu_per_frame_ms": cpu / max(1, len(received)) * 1000,
        **not_received(written, received),
        # The first frames meet sessions that are still opening; what counts
        # is the steady state after them.
        "stream_missed": len(set(range(WARM_UP_FRAMES + 1, written + 1)) - set(received)),
        "late_writes": log.late(), "most_behind_ms": log.most_behind_ms(),
        "writer_cpu_per_frame_ms": log.cpu_per_frame_ms(written),
        "input_fps": log.input_fps(written),
    }
    last_stats = run.events.last(lambda e: e.get("type") == "stats")
    result["dropped_raw_stats"] = last_stats.get("dropped_raw") if last_stats else None
    if fps:
        result.update(latencies(log, received))
    if job.take:
        final = final_take_status(run.events, take_id)
        result["take_state"] = final.get("state") if final else "no final status"
        result["take_frames"] = final.get("frames", 0) if final else 0
        result["take_dropped"] = final.get("dropped", 0) if final else 0
        result["take_throttled"] = final.get("throttled", 0) if final else 0
        result["take_replaced"] = final.get("replaced", 0) if final else 0
        result["take_error"] = final.get("error", "") if final else ""
        result["take_level"] = run.take_levels()
        result["take_fps"] = result["take_frames"] / wall
        result["probe"] = probe_movie(movie) if os.path.exists(movie) else None
    add_kept(result, job.take)
    return result


def not_received(written, received):
    """The frames written (ids 1 to `written`) that the client never got, and how many of them came after
    the last one it got: at the end of input the frame still in the stream's encoder never goes out."""
    last = max(received, default=0)
    return {"not_received": written - len(received), "not_received_at_end": max(0, written - last)}


def add_kept(result, take):
    """The frames the job's output holds and all the process's CPU over them: the stream frames that came
    out, or with a take the take's frames. The encoder's take keeps what its pacing lets through (as fast as
    possible, far fewer than were written), ffmpeg's every frame; CPU over the stream's frames would set the
    one beside the other as if both had encoded every frame."""
    kept = result.get("take_frames") if take else result.get("frames_out")
    result["frames_kept"] = kept
    result["cpu_per_frame_kept_ms"] = result["cpu"] / kept * 1000 if kept else None


class AccessUnitClock:
    """Timestamps every access unit delimiter on ffmpeg's stream pipe."""

    MARK = b"\x00\x00\x01\x09"

    def __init__(self, fd):
        self.times = []
        self._fd = fd
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        tail = b""
        while True:
            chunk = os.read(self._fd, 1 << 20)
            now = time.monotonic()
            if not chunk:
                break
            data = tail + chunk
            position = data.find(self.MARK)
            while position >= 0:
                self.times.append(now)
                position = data.find(self.MARK, position + len(self.MARK))
            tail = data[-(len(self.MARK) - 1):]

    def join(self, timeout):
        self._thread.join(timeout)


def measure_ffmpeg(job, kinds, cores, clip, frames, fps, workdir):
    movie = os.path.join(workdir, "take.mp4")
    latency = fps is not None
    command = ffmpeg_command(job, kinds, cores, movie, latency)
    with open(os.path.join(workdir, "ffmpeg.stderr"), "wb") as errors:
        process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE if latency else subprocess.DEVNULL, stderr=errors)
    widen_pipe(process.stdin.fileno())
    clock = AccessUnitClock(process.stdout.fileno()) if latency else None
    try:
        log = WriteLog()
        written = write_frames(process.stdin.fileno(), clip, frames, fps, records=False, log=log)
        process.stdin.close()
        status, cpu, end = wait_with_usage(process, 120)
    except BaseException:
        stop_process(process)
        raise
    if clock:
        clock.join(5)
    wall = end - log.first_start
    result = {
        "written": written, "wall": wall, "cpu": cpu, "status": status,
        "frames_out": written, "fps": written / wall, "cpu_per_frame_ms": cpu / max(1, written) * 1000,
        "late_writes": log.late(), "most_behind_ms": log.most_behind_ms(),
        "writer_cpu_per_frame_ms": log.cpu_per_frame_ms(written),
    }
    if clock:
        out_times = {index + 1: at for index, at in enumerate(clock.times)}
        result["frames_out"] = len(out_times)
        result.update(latencies(log, out_times))
    if job.take:
        result["probe"] = probe_movie(movie) if os.path.exists(movie) else None
        result["take_frames"] = result["probe"]["frames"] if result["probe"] else 0
        result["take_fps"] = result["take_frames"] / wall
    add_kept(result, job.take)
    if status != 0:
        with open(os.path.join(workdir, "ffmpeg.stderr"), encoding="utf-8", errors="replace") as file:
            result["error"] = file.read().strip()[-300:]
    return result


# ---------------------------------------------------------------------------
# Machine load.

def cpu_times():
    with open("/proc/stat", encoding="ascii") as file:
        fields = file.readline().split()[1:]
    values = [int(value) for value in fields]
    return values  # user nice system idle iowait irq softirq steal ...


def steal_share(before, after):
    delta = [b - a for a, b in zip(before, after)]
    total = sum(delta[:8]) or 1
    return delta[7] / total if len(delta) > 7 else 0.0


# ---------------------------------------------------------------------------
# The comparison.

def median_of(results, key):
    values = [result[key] for result in results if result.get(key) is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1, unit=""):
    if value is None:
        return "-"
    return f"{value:.{digits}f}{unit}"


def compare(args):
    tools = Tools(args.build)
    cores = usable_cores()
    kinds = read_encoder_settings(args.build)
    frames = args.frames or (90 if args.quick else CLIP_FRAMES)
    repeats = args.repeat or 1
    # The frame steps read at least 60 frames of the clip.
    clip = Clip(source_clip(args, max(frames, 60)))
    frames = min(frames, clip.frames)
    load_before = os.getloadavg()
    stat_before = cpu_times()
    started = time.monotonic()

    plan = comparison_plan()
    results = {}
    # Quick runs and an explicit --repeat do exactly that many rounds; a full
    # run adds rounds while the projected total stays within its budget.
    fixed = args.quick or args.repeat is not None
    max_rounds = repeats if fixed else FULL_MAX_REPEATS
    rounds = 0
    with tempfile.TemporaryDirectory(prefix="zorvane-bench-") as scratch:
        while rounds < max_rounds:
            if rounds and not fixed:
                per_round = (time.monotonic() - started) / rounds
                if time.monotonic() - started + per_round > FULL_BUDGET_SECONDS:
                    progress(f"stopping after {rounds} round(s): another would pass {FULL_BUDGET_SECONDS} s")
                    break
            rounds += 1
            for step, (job, peer, mode) in enumerate(plan, 1):
                fps = None if mode == "max" else REAL_TIME_FPS
                what = "as fast as possible" if mode == "max" else f"{REAL_TIME_FPS} fps real time"
                label = f"round {rounds}/{max_rounds}, {step}/{len(plan)}" if max_rounds > 1 else f"{step}/{len(plan)}"
                progress(f"[{label}] {PEER_LABELS[peer]}, {job.label}, {frames} frames {what}")
                workdir = tempfile.mkdtemp(dir=scratch)
                try:
                    if peer in ENCODER_PEERS:
                        result = measure_encoder(job, tools, clip, frames, fps, workdir, road=ENCODER_PEERS[peer])
                    else:
                        result = measure_ffmpeg(job, kinds, cores, clip, frames, fps, workdir)
                except RuntimeError as error:
                    progress(f"    failed: {error}")
                    result = {"error": str(error)}
                shutil.rmtree(workdir, ignore_errors=True)
                results.setdefault((job.key, peer, mode), []).append(result)
                progress("    " + summary_line(result))
    stat_after = cpu_times()
    elapsed = time.monotonic() - started

    print_report(args, cores, kinds, frames, rounds, load_before, steal_share(stat_before, stat_after),
                 elapsed, results)
    stream = [job for job in JOBS if not job.take][0]
    for peer, road in ENCODER_PEERS.items():
        print(stream_alone_line(f"all {cores} CPUs", results.get((stream.key, peer, "max"), []),
                                results.get((stream.key, "ffmpeg", "max"), []), road))
    for peer in ENCODER_PEERS:
        print(road_latency_line(peer, results))
    ceiling = median_of(results.get((stream.key, "encoder", "max"), []), "input_fps")
    frame_steps(tools, clip.path, max(frames, 60))
    movie_costs(args.build, args.build)
    failed = any(r.get("error") or r.get("status") not in (0, None) or
                 r.get("take_state") not in (None, "saved") for runs in results.values() for r in runs)
    measured = {"input_ceiling_fps": ceiling}
    if not args.quick:
        measured["quality"], measured["latency"] = quality_and_latency(args, tools, clip)
    if args.json or args.plot:
        write_figures(args, tools, kinds, clip, frames, cores, rounds, results, measured)
    return 1 if failed else 0


def quality_points(quality):
    """The quality figures as the plots take them: one point per case (CPUs, clip, take) and peer, against
    the peer's preset (ours is "encoder")."""
    points = []
    for case in (quality or {}).get("cases", []):
        for peer, figures in case.items():
            if isinstance(figures, dict) and isinstance(figures.get("ssim_y"), (int, float)):
                points.append({"peer": "encoder" if peer == "encoder" else "ffmpeg",
                               "label": f"{case['clip']} {case['take']}, {case['cpus']} CPUs", "preset": peer,
                               "ssim": figures["ssim_y"]})
    return points


def write_figures(args, tools, kinds, clip, frames, cores, rounds, results, measured):
    """--json and --plot: every measured figure, and a latency run of each job
    and peer pinned on 2 CPUs for the latency distributions."""
    two_cpus = {}
    cpus = set(sorted(os.sched_getaffinity(0))[:2])
    with tempfile.TemporaryDirectory(prefix="zorvane-bench-") as scratch, pinned(cpus):
        for job in JOBS:
            for peer in PEERS:
                progress(f"[2 CPUs] {PEER_LABELS[peer]}, {job.label}, {frames} frames {REAL_TIME_FPS} fps real time")
                workdir = tempfile.mkdtemp(dir=scratch)
                try:
                    if peer in ENCODER_PEERS:
                        result = measure_encoder(job, tools, clip, frames, REAL_TIME_FPS, workdir,
                                                 road=ENCODER_PEERS[peer])
                    else:
                        result = measure_ffmpeg(job, kinds, len(cpus), clip, frames, REAL_TIME_FPS, workdir)
                except RuntimeError as error:
                    result = {"error": str(error)}
                progress("    " + summary_line(result))
                if result.get("error") or result.get("take_state") not in (None, "saved"):
                    print(f"problem: {job.key} {peer} rt on 2 CPUs: {result.get('error') or result.get('take_state')}")
                two_cpus[f"{job.key}/{peer}"] = result
    data = {"machine": {"cpus": cores, "two_cpus": sorted(cpus)}, "frames": frames, "rounds": rounds,
            "jobs": {job.key: job.label for job in JOBS},
            "runs": {"/".join(key): runs for key, runs in results.items()}, "two_cpus": two_cpus,
            "quality": quality_points(measured.get("quality")), "quality_figures": measured.get("quality"),
            "latency_beside_take": measured.get("latency"), "input_ceiling_fps": measured.get("input_ceiling_fps")}
    written = []
    if args.json:
        with open(args.json, "w", encoding="utf-8") as file:
            json.dump(data, file, indent=1, default=str)
        written.append(args.json)
    if args.plot:
        import plots  # matplotlib only when asked for
        written += plots.draw(data, args.plot)
    print(f"bench: figures written: {', '.join(written)}")


def quality_and_latency(args, tools, clip):
    """The takes' SSIM/PSNR beside ffmpeg's, and the stream's latency beside a take (bench/quality.py)."""
    import types
    import quality
    shared = types.SimpleNamespace(progress=progress, WIDTH=WIDTH, HEIGHT=HEIGHT, REAL_TIME_FPS=REAL_TIME_FPS,
                                   Clip=Clip, Job=Job, pinned=pinned, measure_encoder=measure_encoder, tools=tools,
                                   describe_level=describe_level)
    bitrate = read_encoder_settings(args.build)["take"]["bitrate"]
    figures = quality.measure_quality(shared, args.kept_clips, args.clip_dir, bitrate)
    quality.print_quality(figures, bitrate, describe_level)
    latency = quality.measure_latency(shared, clip)
    quality.print_latency(latency, BESIDE_TAKE_GOAL, beside_take_verdict)
    return figures, latency


def frame_steps(tools, clip_path, frames):
    """The frame bench's per-step table, on the CPUs given and on 2 of them."""
    available = sorted(os.sched_getaffinity(0))
    runs = [(f"{len(available)} CPUs", set(available))]
    if len(available) > 2:
        runs.append(("2 CPUs", set(available[:2])))
    for label, cpus in runs:
        sys.stdout.flush()
        progress(f"frame steps on {label}")
        with pinned(cpus):
            done = subprocess.run([tools.frame_bench, clip_path, str(frames)], capture_output=True, text=True,
                                  timeout=300)
        print()
        print(f"per frame, 1920x1080 input, one frame at a time, {label}: conversion = 4:2:0 at the input's size "
              "(state loop, once for all sessions), encode = shrink or fit + x264 (worker, submission to output)")
        print(done.stdout.rstrip() if done.returncode == 0 else f"frame bench failed: {done.stderr.strip()}")


def summary_line(result):
    if result.get("error"):
        return "error: " + result["error"]
    parts = [f"{result['frames_out']} frames out of {result['written']} in {result['wall']:.2f} s",
             f"{result['fps']:.1f} fps", f"CPU {result['cpu_per_frame_ms']:.1f} ms/frame"]
    if result.get("p50_start") is not None:
        parts.append(f"latency p50 {result['p50_start']:.1f} ms p99 {result['p99_start']:.1f} ms")
    if "take_state" in result:
        parts.append(f"take {result['take_state']} {result['take_frames']} frames")
    if result.get("late_writes"):
        parts.append(f"{result['late_writes']} writes late (up to {result['most_behind_ms']:.0f} ms)")
    return ", ".join(parts)


def print_report(args, cores, kinds, frames, repeats, load, steal, elapsed, results):
    try:
        commit = subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty"], capture_output=True,
                                text=True, timeout=10).stdout.strip()
    except OSError:
        commit = "?"
    print()
    print(f"zorvane-encoder {commit or '?'} against ffmpeg, same x264 settings, same writer")
    print(f"CPUs available: {cores} (nproc); load average at start {load[0]:.2f}; steal during the run "
          f"{steal * 100:.1f}%; {elapsed:.0f} s")
    print(f"source: {WIDTH}x{HEIGHT} RGBA rows reversed (testsrc2 + noise), {frames} frames per run"
          + (f", median of {repeats} runs" if repeats > 1 else ", one run each"))
    print(f"x264: {describe_settings(kinds)}")
    print(f"sliced threads on {cores} CPUs: stream {threads_for(640, 360, cores)}, 1080x720 take "
          f"{threads_for(1080, 720, cores)}, 1920x1080 take {threads_for(1920, 1080, cores)} (the encoder's rule, "
          "given to ffmpeg's x264 too)")
    for line in REPORT_LEGEND:
        print(line)
    print()
    header, rows, ratios = report_rows(results)
    print_table(header, rows)
    print()
    problems = []
    for (key, peer, mode), runs in sorted(results.items()):
        for run in runs:
            if run.get("error"):
                problems.append(f"{key} {peer} {mode}: {run['error']}")
            elif run.get("take_state") not in (None, "saved"):
                problems.append(f"{key} {peer} {mode}: take {run['take_state']} {run.get('take_error', '')}")
            elif run.get("status") not in (0, None):
                problems.append(f"{key} {peer} {mode}: exit status {run['status']}")
    for problem in problems:
        print("problem: " + problem)
    for peer, line in ratios.items():
        print(f"ratios {PEER_LABELS[peer]}/ffmpeg (fps: higher is better; CPU, latency: lower) -- "
              + " | ".join(line))


REPORT_LEGEND = [
    "max: input as fast as it is taken; rt: 60 fps real time. fps counts frames out (the encoder's stream "
    "frames; its take is paced to 60 fps).",
    "encoder (pipe): the pixels through its standard input, as ffmpeg reads them; encoder (shared memory): "
    "each frame copied into a slot of the shared frame pool and announced, its write counted from the wait "
    "for a free slot. Each case's runs go pipe, shared memory, ffmpeg in turn.",
    "kept: frames the job's output holds, of those written: the stream frames that came out, or with a take "
    "the take's frames (ffprobe's count for ffmpeg's movie); as fast as possible the encoder's take keeps what "
    "its pacing lets through, ffmpeg's every frame. CPU per kept frame: all the process's CPU over them, a "
    "take job's stream included.",
    "Latency: frame written -> frame out (encoder: client holds the packet; ffmpeg: its AUD arrives), "
    f"from write start [from write end], frames {WARM_UP_FRAMES + 1}+. not received: frames written that the "
    "client never got; at the end: those written after the last one it got, still in the encoder when the "
    f"input ended; behind: writes that started over {LATE_WRITE_SECONDS * 1000:.0f} ms late, so later frames "
    "waited (backlog).",
]


def report_rows(results):
    """The comparison's table and its ratios ({encoder peer: [one per job]}), from {(job key, peer, mode):
    [run, ...]} (medians)."""
    def value(job, peer, mode, key):
        return median_of(results.get((job.key, peer, mode), []), key)

    def kept(job, peer, mode):
        frames = value(job, peer, mode, "frames_kept")
        return f"{fmt(frames, 0)}/{fmt(value(job, peer, mode, 'written'), 0)}" if frames is not None else "-"

    header = ["job", "peer", "fps max", "take fps max", "kept max", "CPU ms/kept fr max", "kept rt",
              "CPU ms/kept fr rt", "latency p50/p99 ms rt", "not received / late rt"]
    rows = []
    ratios = {peer: [] for peer in ENCODER_PEERS}
    for job in JOBS:
        for peer in PEERS:
            p50 = value(job, peer, "rt", "p50_start")
            p99 = value(job, peer, "rt", "p99_start")
            p50e = value(job, peer, "rt", "p50_end")
            p99e = value(job, peer, "rt", "p99_end")
            latency = f"{fmt(p50)} / {fmt(p99)} [{fmt(p50e)} / {fmt(p99e)}]"
            if peer in ENCODER_PEERS:
                dropped = f"{fmt(value(job, peer, 'rt', 'not_received'), 0)} not received"
                at_end = value(job, peer, "rt", "not_received_at_end")
                if at_end:
                    dropped += f" ({at_end:.0f} at the end)"
                if job.take:
                    dropped += (f", take {fmt(value(job, peer, 'rt', 'take_dropped'), 0)} dropped "
                                f"{fmt(value(job, peer, 'rt', 'take_throttled'), 0)} throttled")
            else:
                dropped = ""
            late = value(job, peer, "rt", "late_writes")
            if late:
                behind = value(job, peer, "rt", "most_behind_ms")
                dropped += (", " if dropped else "") + f"behind: {late:.0f} writes late, up to {fmt(behind, 0)} ms"
            rows.append([job.label if peer == PEERS[0] else "", PEER_LABELS[peer],
                         fmt(value(job, peer, "max", "fps")),
                         fmt(value(job, peer, "max", "take_fps")) if job.take else "",
                         kept(job, peer, "max"), fmt(value(job, peer, "max", "cpu_per_frame_kept_ms")),
                         kept(job, peer, "rt"), fmt(value(job, peer, "rt", "cpu_per_frame_kept_ms")),
                         latency, dropped or "0"])
        for encoder in ENCODER_PEERS:
            ratio = []
            for key, mode, name in (("fps", "max", "fps"), ("cpu_per_frame_kept_ms", "max", "CPU/kept fr"),
                                    ("cpu_per_frame_kept_ms", "rt", "CPU/kept fr rt"), ("p50_start", "rt", "p50"),
                                    ("p99_start", "rt", "p99")):
                ours = value(job, encoder, mode, key)
                theirs = value(job, "ffmpeg", mode, key)
                ratio.append(f"{name} {ours / theirs:.2f}x" if ours is not None and theirs else f"{name} -")
            ratios[encoder].append(f"{job.label}: " + ", ".join(ratio))
    return header, rows, ratios


def print_table(header, rows):
    """Columns as wide as their widest cell, a rule under the header."""
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    print("  ".join(name.ljust(width) for name, width in zip(header, widths)))
    print("  ".join("-" * width for width in widths))
    for row in rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())


def stream_alone_line(where, ours, theirs, road=None):
    """How close the stream alone, fed as fast as possible, comes to what the pipe delivers, and to ffmpeg.

    The input ceiling is what the writer got into this very encoder while it
    served the client: frames written over the time the writes took. The
    reader never waits for an encoder, so that is also what it read, encoded
    + dropped_raw. It used to be a run of its own, an encoder with no client
    reading and dropping, and the stream then passed it: in alternating runs
    the writer gets as many frames into either kind of encoder, but from one
    run to the next on a shared machine its rate swings by a third (87 to 149
    fps on 15 CPUs), so a ceiling taken in another run, at another moment,
    bounds nothing. Taken in the same run it does: the stream cannot encode a
    frame the pipe did not deliver.

    Through the pool the writer is not held to the encoder's pace, and the
    stream then skips frames that ffmpeg encodes: a run whose client got
    fewer frames than were written is marked, with what it got, as not the
    same work."""
    good = [r for r in ours if not r.get("error")]
    ratios = [r["fps"] / r["input_fps"] for r in good if r.get("input_fps")]
    ceiling = median_of(ours, "input_fps")
    fps = median_of(ours, "fps")
    peer = median_of(theirs, "fps")
    skipping = [r for r in good if skipped_frames(r)]
    share = f"{statistics.median(ratios):.2f}x" if ratios else "-"
    versus = f"{fps / peer:.2f}x{SKIP_MARK if skipping else ''}" if fps and peer else "-"
    spread = f", per run {' '.join(f'{ratio:.2f}' for ratio in ratios)}" if len(ratios) > 1 else ""
    note = ""
    if skipping:
        got = " ".join(f"{r['frames_out']}/{r['written']}" for r in good)
        note = (f"; {SKIP_MARK}: in {len(skipping)} of {len(good)} runs the client got fewer frames than were "
                f"written ({got}), where ffmpeg encodes every frame: not the same work")
    return (f"stream alone{f' ({road})' if road else ''}: {share} of the input ceiling, {versus} ffmpeg "
            f"({where}: the encoder streamed "
            f"{fmt(fps)} fps of the {fmt(ceiling)} fps the writer got into it, ffmpeg {fmt(peer)} fps; "
            f"medians{spread}{note})")


SKIP_MARK = "*"


def skipped_frames(result):
    """Frames written that the run's client never got, but the last one: it is still in the stream's encoder
    when the input ends, and never goes out."""
    missing = result.get("not_received") or 0
    return max(0, missing - (1 if result.get("not_received_at_end") else 0))


# The stream's latency beside a take over the stream's alone, p50 and p99: at
# most these.
BESIDE_TAKE_GOAL = (1.3, 2.0)


# The stream's latency through the pool beside a take, from write start, p50 and p99 in ms: at most these.
POOL_BESIDE_TAKE_MS = (2.5, 4.0)


def within_verdict(p50, p99, goal):
    """"met" when both are at most the goal's, "missed", or "-" when either is missing."""
    if p50 is None or p99 is None:
        return "-"
    return "met" if p50 <= goal[0] and p99 <= goal[1] else "missed"


def times(value):
    return "-" if value is None else f"{value:.2f}x"


def beside_take_verdict(ratio_p50, ratio_p99):
    """"met", "missed", or "-" when either ratio is missing."""
    if ratio_p50 is None or ratio_p99 is None:
        return "-"
    return "met" if ratio_p50 <= BESIDE_TAKE_GOAL[0] and ratio_p99 <= BESIDE_TAKE_GOAL[1] else "missed"


def combined_verdict(verdicts):
    """Every one met: "met"; any missed: "missed"; else (one not measured) "-"."""
    if "missed" in verdicts:
        return "missed"
    return "met" if verdicts and all(verdict == "met" for verdict in verdicts) else "-"


def goal_text(goal):
    return f"<= {goal[0]:g}x / {goal[1]:g}x"


def road_latency_line(peer, results):
    """One road's stream latency at 60 fps in the comparison (medians of its rt runs, from write start):
    alone, beside each take, and beside a take over alone against the goal; the pool's beside a take also
    against POOL_BESIDE_TAKE_MS."""
    def median(job, key):
        return median_of(results.get((job.key, peer, "rt"), []), key)
    alone = next(job for job in JOBS if not job.take)
    alone_p50, alone_p99 = median(alone, "p50_start"), median(alone, "p99_start")
    parts = [f"stream alone {fmt(alone_p50)} / {fmt(alone_p99)} ms"]
    verdicts = []
    within = []
    for job in JOBS:
        if not job.take:
            continue
        p50, p99 = median(job, "p50_start"), median(job, "p99_start")
        ratio_p50 = p50 / alone_p50 if p50 is not None and alone_p50 else None
        ratio_p99 = p99 / alone_p99 if p99 is not None and alone_p99 else None
        parts.append(f"beside the {job.take[0]} take {fmt(p50)} / {fmt(p99)} ms "
                     f"({times(ratio_p50)} / {times(ratio_p99)})")
        verdicts.append(beside_take_verdict(ratio_p50, ratio_p99))
        within.append(within_verdict(p50, p99, POOL_BESIDE_TAKE_MS))
    line = (f"latency ({ENCODER_PEERS[peer]}), {REAL_TIME_FPS} fps, write start to the whole packet at the client, "
            f"p50 / p99: " + "; ".join(parts)
            + f"; beside a take / alone {goal_text(BESIDE_TAKE_GOAL)}: {combined_verdict(verdicts)}")
    if ENCODER_PEERS[peer] == "shared memory":
        line += (f"; beside a take <= {POOL_BESIDE_TAKE_MS[0]:g} / {POOL_BESIDE_TAKE_MS[1]:g} ms: "
                 f"{combined_verdict(within)}")
    return line


# ---------------------------------------------------------------------------
# Keeping up on a fixed number of cores.

# (CPUs, take resolution, take frames per second): the takes that must keep up
# beside the 60 fps stream with everything, writer included, on those CPUs;
# None is every CPU the bench may use, where the takes start at higher levels.
KEEP_UP_CASES = [(2, "1080x720", 60), (2, "1920x1080", 30), (4, "1920x1080", 60), (None, "1920x1080", 60)]
KEEP_UP_FRAMES = 600


def pinned(cpus):
    """Context manager: this process, and so every child it starts, on `cpus`."""
    class Pin:
        def __enter__(self):
            self.saved = os.sched_getaffinity(0)
            os.sched_setaffinity(0, cpus)

        def __exit__(self, *_):
            os.sched_setaffinity(0, self.saved)
    return Pin()


def describe_level(level):
    """A take's analysis level as the encoder reported it: fixed settings, or start -> end and its changes."""
    if not level:
        return "fixed"
    if level["changes"] == 0:
        return level["start"]
    return f"{level['start']}->{level['end']} ({level['changes']} changes)"


def kept_up(result, take_fps):
    """One run's verdict: the take lost nothing and recorded at its rate, and the stream missed under 1% of
    the steady-state frames."""
    if result.get("error") or result.get("status") != 0 or result.get("take_state") != "saved":
        return False
    expected = KEEP_UP_FRAMES * take_fps // REAL_TIME_FPS
    return (result["take_dropped"] == 0 and result["take_frames"] >= expected * 0.99
            and result["stream_missed"] <= (KEEP_UP_FRAMES - WARM_UP_FRAMES) * 0.01)


def stream_alone(tools, kinds, clip, cpus, repeats, scratch):
    """The stream alone fed as fast as its input goes on `cpus`, the encoder's runs through each road and
    ffmpeg's alternating: {"encoder": [results], "encoder-shm": [results], "ffmpeg": [results]}."""
    runs = {peer: [] for peer in PEERS}
    for number in range(1, repeats + 1):
        for peer in runs:
            progress(f"stream alone on {len(cpus)} CPUs, {PEER_LABELS[peer]}, run {number}/{repeats}, "
                     f"{CLIP_FRAMES} frames as fast as possible")
            workdir = tempfile.mkdtemp(dir=scratch)
            try:
                with pinned(cpus):
                    if peer in ENCODER_PEERS:
                        result = measure_encoder(JOBS[0], tools, clip, CLIP_FRAMES, None, workdir,
                                                 road=ENCODER_PEERS[peer])
                    else:
                        result = measure_ffmpeg(JOBS[0], kinds, len(cpus), clip, CLIP_FRAMES, None, workdir)
            except RuntimeError as error:
                result = {"error": str(error)}
            shutil.rmtree(workdir, ignore_errors=True)
            progress("    " + summary_line(result))
            runs[peer].append(result)
    return runs


# Starting and stopping takes beside the stream: (takes, frames in each
# take's span, frames between a stop and the next start, frames written
# before the first start so every session is open).
START_SOURCE_FPS = 30
START_TAKES = 5
START_SPAN_FRAMES = 60
START_GAP_FRAMES = 30
START_LEAD_FRAMES = 45
START_WINDOW_FRAMES = 3  # the stream frames either side of a start that must all arrive


def take_starts(tools, clip, cpus, scratch, road="pipe"):
    """Five takes started and stopped at a 1920x1080 source at 30 fps with a viewer connected, frames
    coming through `road`: the stream
    frames around each start the client never got, and each take's frames against its span (the frames
    written between its start and its stop, which the pipe orders exactly)."""
    workdir = tempfile.mkdtemp(dir=scratch)
    takes = []
    for number in range(START_TAKES):
        first = START_LEAD_FRAMES + number * (START_SPAN_FRAMES + START_GAP_FRAMES)
        takes.append({"id": str(uuid.uuid4()), "first": first, "path": os.path.join(workdir, f"take-{number}.mp4")})
    starts = {take["first"]: take for take in takes}
    stops = {take["first"] + START_SPAN_FRAMES: take for take in takes}
    total = takes[-1]["first"] + START_SPAN_FRAMES + START_GAP_FRAMES

    def on_frame(index, _now):
        records = []
        if index in stops:
            records.append(command_record({"type": "record_stop", "id": stops[index]["id"]}))
        if index in starts:
            take = starts[index]
            records.append(command_record({"type": "record_start", "id": take["id"], "path": take["path"],
                                           "resolution": "1920x1080", "target_fps": START_SOURCE_FPS}))
        return records

    try:
        with pinned(cpus):
            run = EncoderRun(tools, workdir, clients=1, road=road)
            try:
                log = WriteLog()
                written = write_frames(run.process.stdin.fileno(), clip, total, START_SOURCE_FPS, records=True,
                                       log=log, on_frame=on_frame, pool=run.pool)
                status, _, _ = run.finish()
            except BaseException:
                run.abandon()
                raise
        received = run.receive_log()
        result = {"written": written, "status": status, "late_writes": log.late(), "takes": []}
        for take in takes:
            final = final_take_status(run.events, take["id"]) or {}
            # Frame ids are the write index plus one.
            around = range(take["first"] + 1 - START_WINDOW_FRAMES, take["first"] + 1 + START_WINDOW_FRAMES + 1)
            result["takes"].append({
                "state": final.get("state", "no final status"), "frames": final.get("frames", 0),
                "span": START_SPAN_FRAMES, "throttled": final.get("throttled", 0),
                "replaced": final.get("replaced", 0), "dropped": final.get("dropped", 0),
                "stream_missed": sum(1 for frame_id in around if frame_id not in received),
            })
    except RuntimeError as error:
        result = {"error": str(error)}
    shutil.rmtree(workdir, ignore_errors=True)
    return result


def starts_kept(result):
    """Every take saved with every frame of its span but at most one, and no stream frame missing around
    any start."""
    if result.get("error") or result.get("status") != 0:
        return False
    return all(take["state"] == "saved" and take["frames"] >= take["span"] - 1 and take["stream_missed"] == 0
               for take in result["takes"])


def starts_line(where, result):
    if result.get("error"):
        return f"take starts ({where}): error: {result['error']}"
    takes = result["takes"]
    frames = " ".join(f"{take['frames']}/{take['span']}"
                      + (f" ({take['throttled']} throttled, {take['replaced']} replaced, {take['dropped']} dropped)"
                         if take["frames"] < take["span"] else "") for take in takes)
    missed = " ".join(str(take["stream_missed"]) for take in takes)
    states = ", ".join(sorted({take["state"] for take in takes}))
    return (f"take starts ({where}): {'kept' if starts_kept(result) else 'lost frames'}; take frames / span "
            f"{frames}; stream frames missed within {START_WINDOW_FRAMES} of each start {missed}; {states}; "
            f"late writes {result['late_writes']}")


def keep_up_plan(available, repeats, cases=None):
    """The keep-up runs in order, and the cases this machine has too few CPUs for.

    Runs: [(label, CPUs, take resolution, take fps, run number, road)], each
    case's runs one after the other, the roads alternating (pipe, shared
    memory, pipe, ...) so that both meet the same moments of a shared
    machine. Skipped: [(label, take fps, why)]. The case on every CPU is left
    out where there are at most 4: the pinned cases have it covered."""
    runs, skipped = [], []
    for cpus, resolution, take_fps in KEEP_UP_CASES if cases is None else cases:
        if cpus is None:
            if available <= 4:
                continue
            cpus = available
        label = f"{cpus} CPUs, {resolution} take at {take_fps}"
        if available < cpus:
            skipped.append((label, take_fps, f"skipped: only {available} CPUs here"))
            continue
        runs += [(label, cpus, resolution, take_fps, number, road)
                 for number in range(1, repeats + 1) for road in ROADS]
    return runs, skipped


def kept_up_line(road, runs):
    """`keep-up (pipe): N of M runs kept up`, over every case's runs through `road` ([(take fps, run)]); with
    road None, over both."""
    counted = [(fps, run) for fps, run in runs if road is None or run.get("road") == road]
    kept = sum(1 for fps, run in counted if kept_up(run, fps))
    return f"keep-up{f' ({road})' if road else ''}: {kept} of {len(counted)} runs kept up"


def keep_up_latency_line(road, rows):
    """The stream's latency from write start through `road`, each case's medians: rows are [(label, take fps,
    road, runs)]."""
    parts = []
    for label, _, row_road, runs in rows:
        if row_road != road:
            continue
        good = [run for run in runs if not run.get("error")]
        parts.append(f"{label} {fmt(median_of(good, 'p50_start'))} / {fmt(median_of(good, 'p99_start'))}")
    return (f"latency ({road}), write start to the whole packet at the client, p50 / p99 ms, medians: "
            + ("; ".join(parts) if parts else "-"))


def keep_up(args):
    tools = Tools(args.build)
    kinds = read_encoder_settings(args.build)
    clip = Clip(source_clip(args))
    available = sorted(os.sched_getaffinity(0))
    repeats = args.repeat or 3
    load = os.getloadavg()
    stat_before = cpu_times()
    plan, skipped = keep_up_plan(len(available), repeats)
    alone = {}
    failed = False
    starts = {}
    results = {}  # (label, road): [runs]
    with tempfile.TemporaryDirectory(prefix="zorvane-keep-up-") as scratch:
        for cpus in sorted({2, 4, len(available)}):
            if cpus <= len(available):
                for road in ROADS:
                    progress(f"take starts on {cpus} CPUs, {road}: {START_TAKES} takes of "
                             f"{START_SPAN_FRAMES} frames at {START_SOURCE_FPS} fps beside the stream")
                    starts[(cpus, road)] = take_starts(tools, clip, set(available[:cpus]), scratch, road)
                    progress("    " + starts_line(f"{cpus} CPUs, {road}", starts[(cpus, road)]))
                    failed = failed or not starts_kept(starts[(cpus, road)])
        back_to_back = splits.measure(sys.modules[__name__], tools, clip, available, scratch)
        failed = failed or not all(splits.kept(result) for result in back_to_back.values())
        for cpus in sorted({2, len(available)}):
            if cpus <= len(available):
                alone[cpus] = stream_alone(tools, kinds, clip, set(available[:cpus]), repeats, scratch)
        for label, cpus, resolution, take_fps, number, road in plan:
            progress(f"keep-up: {label}, {road}, run {number}/{repeats}, {KEEP_UP_FRAMES} frames at "
                     f"{REAL_TIME_FPS} fps")
            workdir = tempfile.mkdtemp(dir=scratch)
            try:
                with pinned(set(available[:cpus])):
                    job = Job("keep-up", label, (resolution, 0, 0))
                    result = measure_encoder(job, tools, clip, KEEP_UP_FRAMES, REAL_TIME_FPS, workdir, take_fps,
                                             road)
            except RuntimeError as error:
                result = {"error": str(error), "road": road}
            shutil.rmtree(workdir, ignore_errors=True)
            results.setdefault((label, take_fps, road), []).append(result)
            if result.get("error") or result.get("take_state") != "saved" or result.get("status") != 0:
                progress(f"    problem: {result.get('error') or result.get('take_state')} "
                         f"{result.get('take_error', '')} status {result.get('status')}")
            else:
                progress(f"    stream {result['frames_out']}/{result['written']} ({result['stream_missed']} "
                         f"missed), take {result['take_frames']} frames, {result['take_dropped']} dropped, "
                         f"{result['take_throttled']} throttled, {result['take_replaced']} replaced, level "
                         f"{describe_level(result.get('take_level'))}: "
                         + ("kept up" if kept_up(result, take_fps) else "fell behind"))
    steal = steal_share(stat_before, cpu_times())
    rows = [(label, take_fps, road, runs) for (label, take_fps, road), runs in results.items()]

    print()
    print(f"keeping up: 1920x1080 input at {REAL_TIME_FPS} fps, {KEEP_UP_FRAMES} frames, one stream client, "
          f"writer and encoder pinned together; each case through the pipe and through the shared frame pool, "
          f"alternating; median of {repeats} runs")
    print(f"load average at start {load[0]:.2f}; steal during the run {steal * 100:.1f}%")
    print(f"stream missed: frames {WARM_UP_FRAMES + 1}+ the client never got (the first {WARM_UP_FRAMES} meet "
          "sessions still opening); expected take frames: what the take's rate allows; latency: write start "
          "(through the pool: the wait for a slot) to the whole packet at the client")
    print()
    header = ["case", "input", "stream got", "stream missed per run", "take frames / expected", "take dropped",
              "take replaced", "CPU ms/fr", "writer CPU ms/fr", "latency p50/p99 ms", "late writes",
              "take level per run", "verdict"]
    table = []
    for label, take_fps, road, runs in rows:
        good = [r for r in runs if not r.get("error")]
        if not good:
            table.append([label, road] + [""] * (len(header) - 3) + ["error: " + runs[0]["error"]])
            continue
        expected = KEEP_UP_FRAMES * take_fps // REAL_TIME_FPS

        def med(key):
            return median_of(good, key)
        kept = sum(1 for r in runs if kept_up(r, take_fps))
        table.append([label, road, f"{fmt(med('frames_out'), 0)}/{KEEP_UP_FRAMES}",
                      " ".join(fmt(r.get("stream_missed"), 0) for r in good),
                      f"{fmt(med('take_frames'), 0)} / {expected}", fmt(med("take_dropped"), 0),
                      fmt(med("take_replaced"), 0), fmt(med("cpu_per_frame_ms")),
                      fmt(med("writer_cpu_per_frame_ms")),
                      f"{fmt(med('p50_start'))} / {fmt(med('p99_start'))}", fmt(med("late_writes"), 0),
                      "; ".join(describe_level(r.get("take_level")) for r in good),
                      f"kept up {kept} of {len(runs)}"])
        failed = failed or kept < len(runs)
    for label, _, note in skipped:
        table.append([label] + [""] * (len(header) - 2) + [note])
    print_table(header, table)
    print()
    every = [(take_fps, run) for _, take_fps, _, runs in rows for run in runs]
    print(kept_up_line(None, every))
    for road in ROADS:
        print(kept_up_line(road, every))
    for road in ROADS:
        print(keep_up_latency_line(road, rows))
    for (cpus, road), result in sorted(starts.items(), key=lambda item: (item[0][0], ROADS.index(item[0][1]))):
        where = f"{cpus} pinned CPUs" if cpus < len(available) else f"all {cpus} CPUs"
        print(starts_line(f"{where}, {road}", result))
    print_back_to_back(back_to_back)
    for cpus, runs in sorted(alone.items()):
        where = f"{cpus} pinned CPUs" if cpus < len(available) else f"all {cpus} CPUs"
        for peer, road in ENCODER_PEERS.items():
            print(stream_alone_line(where, runs[peer], runs["ffmpeg"], road))
    return 1 if failed else 0


def print_back_to_back(results):
    print(f"back-to-back takes: {splits.TAKES} takes of {splits.TAKE_SECONDS} s, {splits.TAKE_RESOLUTION} at "
          f"{splits.SOURCE_FPS} from a {splits.SOURCE_FPS} fps source through the shared frame pool, a viewer "
          f"watching; each split a stop and a start at T = now + {splits.SPLIT_AHEAD_SECONDS:g} s in one write; "
          f"a boundary keeps every frame when each one written within {splits.WINDOW_SECONDS:g} s of T is in "
          "one of the two movies (its write time against the samples' times, ffprobe) and the final statuses "
          "add up to the frames written")
    for where, result in results.items():
        for line in splits.report(where, result):
            print(line)


def back_to_back_only(args):
    """--splits: the back-to-back takes of --keep-up alone."""
    tools = Tools(args.build)
    read_encoder_settings(args.build)
    clip = Clip(source_clip(args))
    with tempfile.TemporaryDirectory(prefix="zorvane-splits-") as scratch:
        results = splits.measure(sys.modules[__name__], tools, clip, sorted(os.sched_getaffinity(0)), scratch)
    print()
    print_back_to_back(results)
    return 0 if all(splits.kept(result) for result in results.values()) else 1


# ---------------------------------------------------------------------------
# Soak.

SOAK_TAKE_SECONDS = 20
SOAK_TAKE_LENGTH = 15  # then 5 s for finishing before the next one
SOAK_PROFILES = [("1920x1080", 30), ("1080x720", 60), ("640x360", 60)]


def process_figures(pid):
    rss = None
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as file:
            for line in file:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024  # MiB
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None, None
    return rss, descriptors


def soak(args):
    tools = Tools(args.build)
    clip = Clip(source_clip(args))
    seconds = args.soak * 60
    cores = usable_cores()
    progress(f"soak for {args.soak:g} min: {WIDTH}x{HEIGHT} at {REAL_TIME_FPS} fps, two clients, a take every "
             f"{SOAK_TAKE_SECONDS} s; {cores} CPUs")
    with tempfile.TemporaryDirectory(prefix="zorvane-soak-") as scratch:
        run = EncoderRun(tools, scratch, clients=2)
        start_rss, start_fds = process_figures(run.pid)
        takes = []  # dicts: id, profile, path, probe
        probes = []
        log = WriteLog()
        state = {"take": None, "next_progress": 10.0, "settled": None, "peak_rss": start_rss}
        total_frames = int(seconds * REAL_TIME_FPS)

        def probe_later(take):
            def work():
                final = run.events.wait_for(lambda e: e.get("type") == "recording" and e.get("id") == take["id"]
                                            and e.get("state") in ("saved", "failed"), 30)
                take["final"] = final
                if final and final.get("state") == "saved" and os.path.exists(take["path"]):
                    take["probe"] = probe_movie(take["path"])
                    os.unlink(take["path"])  # an hour of takes would fill the disk
            thread = threading.Thread(target=work, daemon=True)
            thread.start()
            probes.append(thread)

        def on_frame(index, now):
            records = []
            elapsed = index / REAL_TIME_FPS
            cycle, into = divmod(elapsed, SOAK_TAKE_SECONDS)
            take = state["take"]
            if take is None and into < SOAK_TAKE_LENGTH and elapsed + SOAK_TAKE_LENGTH <= seconds + 1e-9 \
                    and (not takes or takes[-1]["cycle"] != cycle):
                resolution, rate = SOAK_PROFILES[int(cycle) % len(SOAK_PROFILES)]
                take = {"id": str(uuid.uuid4()), "cycle": cycle, "profile": f"{resolution}@{rate}",
                        "path": os.path.join(scratch, f"take-{len(takes) + 1}.mp4")}
                records.append(command_record({"type": "record_start", "id": take["id"], "path": take["path"],
                                               "resolution": resolution, "target_fps": rate}))
                takes.append(take)
                state["take"] = take
            elif take is not None and into >= SOAK_TAKE_LENGTH:
                records.append(command_record({"type": "record_stop", "id": take["id"]}))
                probe_later(take)
                state["take"] = None
            if elapsed >= state["next_progress"]:
                state["next_progress"] += 10
                rss, fds = process_figures(run.pid)
                if rss is not None:
                    state["peak_rss"] = max(state["peak_rss"] or 0, rss)
                # After the first take cycle every buffer pool and session has
                # been made once: growth from here on is what a leak looks like.
                if state["settled"] is None and elapsed >= SOAK_TAKE_SECONDS:
                    state["settled"] = (rss, fds)
                stats = run.events.last(lambda e: e.get("type") == "stats") or {}
                done = [t for t in takes if t.get("final")]
                saved = sum(1 for t in done if t["final"].get("state") == "saved")
                progress(f"{elapsed:.0f}/{seconds:.0f} s: RSS {fmt(rss)} MiB, {fds} fds, clients "
                         f"{stats.get('clients')}, dropped_raw {stats.get('dropped_raw')}, takes saved {saved}, "
                         f"failed {len(done) - saved}, late writes {log.late()}")
            return records

        try:
            written = write_frames(run.process.stdin.fileno(), clip, total_frames, REAL_TIME_FPS, records=True,
                                   log=log, on_frame=on_frame)
            if state["take"] is not None:
                run.send(command_record({"type": "record_stop", "id": state["take"]["id"]}))
                probe_later(state["take"])
            for thread in probes:
                thread.join(40)
            end_rss, end_fds = process_figures(run.pid)
            stats = run.events.last(lambda e: e.get("type") == "stats") or {}
            status, cpu, _ = run.finish()
        except BaseException:
            run.abandon()
            raise
        received = [len(run.receive_log(number)) for number in range(2)]

    print()
    print(f"soak: {args.soak:g} min, {written} frames written at {REAL_TIME_FPS} fps ({log.late()} late writes), "
          f"{cores} CPUs (nproc), encoder exit status {status}, CPU {cpu:.1f} s")
    print(f"clients received {received[0]} and {received[1]} frames; dropped_raw {stats.get('dropped_raw')}, "
          f"dropped_peers {stats.get('dropped_peers')}, idr_resyncs {stats.get('idr_resyncs')}")
    settled_rss, settled_fds = state["settled"] or (None, None)
    print(f"encoder memory: VmRSS {fmt(start_rss)} MiB at start, {fmt(settled_rss)} MiB after the first "
          f"{SOAK_TAKE_SECONDS} s, {fmt(end_rss)} MiB at the end (peak seen {fmt(state['peak_rss'])} MiB)")
    print(f"open descriptors: {start_fds} at start, {settled_fds} after the first {SOAK_TAKE_SECONDS} s, "
          f"{end_fds} at the end")
    print()
    print("take  profile          outcome  frames  dropped  throttled  duration  ffprobe")
    failures = 0
    for number, take in enumerate(takes, 1):
        final = take.get("final") or {}
        outcome = final.get("state", "no final status")
        if outcome != "saved":
            failures += 1
        probe = take.get("probe")
        probed = (f"{probe['profile']} {probe['size']} {probe['frames']} frames {probe['duration']:.2f} s"
                  if probe else ("-" if outcome != "saved" else "unreadable"))
        if outcome == "saved" and not probe:
            failures += 1
        print(f"{number:<4}  {take['profile']:<15}  {outcome:<7}  {final.get('frames', 0):>6}  "
              f"{final.get('dropped', 0):>7}  {final.get('throttled', 0):>9}  {final.get('duration', 0):>7.2f}s  "
              + probed + (f"  error: {final.get('error')}" if final.get("error") else ""))
    print()
    print(f"takes: {len(takes) - failures} saved, {failures} failed or unreadable")
    return 0 if failures == 0 and status == 0 else 1


def main():
    parser = argparse.ArgumentParser(description="Benchmark the encoder process against ffmpeg.")
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory (default: build/)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer frames: a minute or two")
    parser.add_argument("--frames", type=int, help="frames per run (default 300, --quick 90)")
    parser.add_argument("--repeat", type=int, help="runs of each measurement; the table shows medians")
    parser.add_argument("--soak", type=float, metavar="MINUTES", help="long run of the encoder alone")
    parser.add_argument("--keep-up", action="store_true",
                        help="whether the takes keep up beside the stream on 2 and 4 pinned CPUs and on all, and the "
                             "stream alone against the input ceiling and ffmpeg on 2 pinned and all CPUs, every "
                             "case through the pipe and through the shared frame pool, alternating; and six takes "
                             "back to back through the pool on 2 pinned CPUs and on all (as --splits)")
    parser.add_argument("--splits", action="store_true",
                        help="only --keep-up's back-to-back takes: six 10 s takes split from each other at a time "
                             "given, on 2 pinned CPUs and on all, whether every frame around each split is in one "
                             "of the two movies, and the encoder's memory and threads with two takes alive")
    parser.add_argument("--inputs", action="store_true",
                        help="the pipe and the shared frame pool side by side, on 2 pinned CPUs and on all: the "
                             "input ceiling, the stream alone against ffmpeg with each frame offered when the encoder "
                             "can take it and the frames the viewer got, the writer's CPU per frame against one copy "
                             "into a slot, and the encoder's reader CPU per frame")
    parser.add_argument("--json", metavar="FILE", help="write every measured figure to FILE")
    parser.add_argument("--plot", metavar="DIR", help="draw the latency CDFs, CPU per frame kept and quality into DIR")
    parser.add_argument("--quality", action="store_true",
                        help="only the takes' SSIM/PSNR, frames kept and bit rate beside ffmpeg veryfast's in real "
                             "time on 2 and 4 pinned CPUs, against the goal, and the latency beside a take")
    parser.add_argument("--keep-clips", action="store_true",
                        help="keep the generated source clips (up to 2.5 GB, 1.5 GB each for --quality) in "
                             "BUILD/bench-cache for later runs; by default they go in a temporary folder "
                             "that is removed at the end")
    args = parser.parse_args()
    if args.frames is not None and not 1 <= args.frames <= CLIP_FRAMES:
        parser.error(f"--frames must be between 1 and {CLIP_FRAMES}")
    if args.repeat is not None and args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if args.inputs and (args.keep_up or args.splits or args.quality or args.soak is not None or args.plot):
        parser.error("--inputs goes with --quick, --frames, --repeat, --json and --keep-clips only")
    if args.splits and (args.keep_up or args.quality or args.soak is not None or args.plot or args.json
                        or args.quick or args.frames is not None or args.repeat is not None):
        parser.error("--splits goes with --build and --keep-clips only")
    if args.soak is not None and args.soak <= 0:
        parser.error("--soak needs a positive number of minutes")
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        raise SystemExit("bench: ffmpeg and ffprobe are needed (scripts/setup installs them)")
    # Clips are gigabytes: kept ones are found and reused, new ones go in a
    # temporary folder beside them (on the build's disk, not in memory) that
    # goes when the run ends, also on Ctrl-C or SIGTERM.
    args.kept_clips = os.path.join(args.build, "bench-cache")
    if args.keep_clips:
        args.clip_dir = args.kept_clips
        return run(args)
    os.makedirs(args.build, exist_ok=True)
    args.clip_dir = tempfile.mkdtemp(prefix="bench-clips-", dir=args.build)
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    try:
        return run(args)
    finally:
        shutil.rmtree(args.clip_dir, ignore_errors=True)


def run(args):
    if args.inputs:
        import inputs
        return inputs.measure_inputs(args, sys.modules[__name__])
    if args.keep_up:
        return keep_up(args)
    if args.splits:
        return back_to_back_only(args)
    if args.quality:
        tools = Tools(args.build)
        quality_and_latency(args, tools, Clip(source_clip(args)))
        return 0
    return soak(args) if args.soak is not None else compare(args)


if __name__ == "__main__":
    sys.exit(main())
