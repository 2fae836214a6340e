"""The two ways frames reach the encoder, pipe and shared frame pool, side by side (bench.py --inputs).

Each run starts the encoder through the Python client, as a parent does
(zorvane.Encoder, with shared_memory=True for the pool), with one stream
client. Runs alternate: pipe and shared memory with the clip written with
write_frame as fast as it goes, then both roads paced, then ffmpeg, on 2
pinned CPUs and on all of them, and a plain copy of a frame into a slot is
timed in the same process before each round, so that every figure of a round
meets the same moment of a shared machine. A paced run offers each frame only
when the stream's encoder can take it without a newer one replacing one it
holds (measure_input says how each road tells), so that its stream encodes
every frame, as ffmpeg does: as fast as written, through the pool, the writer
outruns the stream's encoder, the newest frame wins and most are dropped.
Per run:

- the input ceiling: frames the writer got into the encoder per second,
  first write start to last write end, in the run as fast as written that
  also serves the stream (see stream_alone_line for why the same run);
- the stream alone: frames the client got per second, first write start to
  the encoder's exit less the time its input was held open after the
  client's last frame (see dropped_raw), beside how many of the frames
  written it got; against ffmpeg from the paced runs. A run whose client got
  fewer skipped frames that ffmpeg encodes, so its figure is not the same
  work as ffmpeg's: it is marked, and counts as a miss for the goal (at least
  3x ffmpeg on 2 pinned CPUs, 2x on all);
- the writer's CPU per frame: this thread's own (CLOCK_THREAD_CPUTIME_ID),
  so the event reader's thread does not count;
- the encoder reader's CPU per frame: the run time the kernel counted for
  the encoder's thread that reads standard input, over the frames it read;
- dropped_raw from the encoder's final stats: the first stats line that
  accounts for every frame written (encoded or dropped, none still in the
  encoder). The encoder writes no line on its way out and one about once a
  second, so the input stays open until that line is out; a run of 300
  frames through the pool lasts a third of a second, and the last line before
  the end of input was then the one written when the client got in, with
  nothing dropped yet.

The reader thread has no name of its own, so it is found as the one thread
of the encoder blocked in read() on descriptor 0 once the encoder is ready
and before the first frame: nothing else in the process reads its input.
"""

import array
import fcntl
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import time

import zorvane

READER_GOAL_MS = 0.3
# The writer's CPU per frame through the pool, against one plain copy of a frame into a slot: at most this.
WRITER_GOAL = 1.2
# The stream alone with shared memory over ffmpeg, every frame delivered: at least this on 2 pinned CPUs, and
# at least STREAM_GOAL on all of them.
STREAM_GOAL_PINNED = 3.0
STREAM_GOAL = 2.0
COPIES = 30
# The paced runs: frames written and not yet at the viewer. The stream's encoder holds one in its session and
# one in its mailbox, where a newer one would replace it; with two in flight the next is being copied while
# the encoder works, and none is replaced.
IN_FLIGHT = 2
# Through the pool the frame before is past the encoder's shrink when the next is announced, and up to this many
# before it may not have reached the viewer yet: well within the stream's credit of unacknowledged frames.
UNACKNOWLEDGED = 3
# A paced writer waits this long for the viewer to get a frame before it writes on regardless (the frame it
# waited for then counts as not received).
RECEIPT_WAIT_SECONDS = 5
# A stats line comes about once a second; a loaded machine may hold one back.
FINAL_STATS_SECONDS = 5
INPUTS = ("pipe", "shared memory", "ffmpeg")
# The encoder's roads in paced runs, by the as-fast run's name.
PACED = {"pipe": "pipe, paced", "shared memory": "shared memory, paced"}
RUNS = ("pipe", "shared memory", PACED["pipe"], PACED["shared memory"], "ffmpeg")
# read(2)'s number, which /proc/PID/task/TID/syscall shows first while a thread waits in it.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63, "riscv64": 63}.get(os.uname().machine)


# ---------------------------------------------------------------------------
# The encoder's reader thread.

def thread_cpu_seconds(pid, tid):
    """CPU time the kernel counted for one thread: schedstat's nanoseconds, else stat's ticks."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="ascii") as file:
            return int(file.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii") as file:
            fields = file.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def waits_in_input_read(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/syscall", encoding="ascii") as file:
            fields = file.read().split()
    except OSError:
        return False
    return READ_SYSCALL is not None and len(fields) > 1 and fields[0] == str(READ_SYSCALL) and int(fields[1], 16) == 0


def find_reader_thread(pid, timeout=3.0):
    """The thread id of the encoder's input reader, or None when no single thread waits in read(0, ...)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            tids = [int(name) for name in os.listdir(f"/proc/{pid}/task")]
        except OSError:
            return None
        found = [tid for tid in tids if waits_in_input_read(pid, tid)]
        if len(found) == 1:
            return found[0]
        time.sleep(0.005)
    return None


def unread_bytes(fd):
    count = array.array("i", [0])
    try:
        fcntl.ioctl(fd, termios.FIONREAD, count, True)
    except OSError:
        return None
    return count[0]


def wait_until_read(pid, tid, fd, timeout=10.0):
    """Waits until the reader has taken everything in the pipe and waits for more; False if it did not."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if unread_bytes(fd) == 0 and waits_in_input_read(pid, tid):
            return True
        time.sleep(0.001)
    return False


# ---------------------------------------------------------------------------
# What the encoder and the client say of a run's frames.

def accounts_for(event, written):
    """Whether a stats line has every frame written in it: encoded for the stream or dropped, none in the
    stream's encoder. Its counters are then the run's final ones."""
    return (event.get("type") == "stats" and event.get("encode_inflight") == 0
            and isinstance(event.get("encoded_frames"), int) and isinstance(event.get("dropped_raw"), int)
            and event["encoded_frames"] + event["dropped_raw"] >= written)


def final_stats(events, written):
    """The first stats line among `events` that accounts for every frame written, or None: any earlier one
    was written before the run's end and misses what the encoder dropped after it."""
    return next((event for event in events if accounts_for(event, written)), None)


def read_receive_log(lines):
    """{frame id: time the client got it} from zorvane-view's latency log."""
    received = {}
    for line in lines:
        fields = line.split()
        if len(fields) == 2:
            received[int(fields[0])] = float(fields[1])
    return received


def stream_figures(written, received, first_start, closed, ended, final):
    """The stream's figures of one run: what the client got of the frames written, by when, and the encoder's
    final counts (None when no stats line accounted for every frame). The time is the first write's start to
    the encoder's exit (`ended`), as ffmpeg's is, less what the input was held open (to `closed`) after the
    client's last frame."""
    last = max(received.values()) if received else closed
    wall = ended - first_start - max(0.0, closed - last)
    return {"written": written, "frames_out": len(received), "skipped": written - len(received), "wall": wall,
            "fps": len(received) / wall if wall > 0 else 0.0,
            "dropped_raw": final.get("dropped_raw") if final else None,
            "encoded_frames": final.get("encoded_frames") if final else None}


def skipped(run):
    """Frames written that the run's stream client never got; ffmpeg encodes every frame it reads."""
    return run.get("skipped") or 0


class Receipts:
    """What the paced runs' viewer (receiver.py) says it got, read as it comes from its standard output:
    {frame id: time the whole packet had arrived} and the newest frame id so far."""

    def __init__(self, fd):
        self.fd = fd
        self.received = {}
        self.newest = 0
        self._rest = b""
        self.ended = False

    def _take(self, data):
        lines = (self._rest + data).split(b"\n")
        self._rest = lines.pop()
        for line in lines:
            fields = line.split()
            if len(fields) == 2:
                frame_id = int(fields[0])
                self.received[frame_id] = float(fields[1])
                self.newest = max(self.newest, frame_id)

    def read_ready(self, timeout):
        """Reads what the viewer has said within `timeout` seconds; False once it ended."""
        if self.ended:
            return False
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if ready:
            data = os.read(self.fd, 1 << 16)
            if not data:
                self.ended = True
                return False
            self._take(data)
        return True

    def wait_for(self, frame_id, timeout):
        """Waits until the viewer got `frame_id` or a later frame; False when it did not within `timeout`
        (the frame was dropped, or the viewer ended)."""
        deadline = time.monotonic() + timeout
        while self.newest < frame_id:
            left = deadline - time.monotonic()
            if left <= 0 or not self.read_ready(left):
                return self.newest >= frame_id
        return True

    def wait_until(self, condition, timeout, poll=0.00005):
        """Reads what the viewer says until `condition()` holds, looking again at least every `poll` seconds
        (it may depend on more than the viewer); False when it did not within `timeout`."""
        deadline = time.monotonic() + timeout
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if not self.read_ready(min(poll, left)):
                time.sleep(min(poll, left))
        return True

    def drain(self, timeout):
        """Everything the viewer says until it ends, or `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while self.read_ready(deadline - time.monotonic()) and time.monotonic() < deadline:
            pass


# ---------------------------------------------------------------------------
# One run of the encoder.

def copy_cost(clip):
    """CPU and wall ms of one plain copy of a 1920x1080 RGBA frame into a pool slot (medians).

    Into the slots of a pool of the clients' size in turn, as the writer
    fills them: one slot copied into over and over would stay in the cache."""
    pool = zorvane.FramePool()
    targets = [pool.slot(slot) for slot in range(pool.slots)]
    try:
        for target in targets:
            target[:] = clip.frame(0)  # the slots' pages exist from here on, as in a pool in use
        cpu, wall = [], []
        for index in range(1, COPIES + 1):
            source, target = clip.frame(index), targets[index % len(targets)]
            cpu_start, wall_start = time.thread_time(), time.perf_counter()
            target[:] = source
            wall.append((time.perf_counter() - wall_start) * 1000)
            cpu.append((time.thread_time() - cpu_start) * 1000)
    finally:
        for target in targets:
            target.release()
        pool.close()
    return {"copy_cpu_ms": statistics.median(cpu), "copy_wall_ms": statistics.median(wall)}


def unreleased(pool):
    """Frames announced through `pool` that the encoder still holds, or is about to be given."""
    return sum(pool.announced(slot) - pool.released(slot) for slot in range(pool.slots))


RECEIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "receiver.py")


def measure_input(bench, tools, clip, frames, shared_memory, workdir, paced=False):
    """The stream alone, fed through the pipe or the pool: with write_frame as fast as it goes, or `paced`,
    each frame offered only when the stream's encoder can take it without a newer one replacing one it holds,
    so that every frame is encoded, as ffmpeg's are, and the figure is the same work as ffmpeg's.

    Paced through the pool, a frame is copied into a slot at once and announced once every frame before it
    has been released (the one before is then in the encoder's session, past its shrink, and nothing waits
    in front of the new one) and the viewer has the one UNACKNOWLEDGED before it. Through the pipe, where
    nothing says what the encoder holds, a frame is written once the viewer has the one IN_FLIGHT before it
    (the second once it has the first). The viewer is then receiver.py, which says each frame as it comes."""
    stderr = open(os.path.join(workdir, "encoder.stderr"), "wb")
    viewer = None
    encoder = None
    receipts = None
    stalls = 0
    try:
        try:
            encoder = zorvane.Encoder(tools.encoder, env=dict(os.environ), stderr=stderr, shared_memory=shared_memory)
        except zorvane.EncoderError as error:
            raise RuntimeError(str(error)) from None
        log = os.path.join(workdir, "receive.log")
        viewer_env = dict(os.environ, ZORV_VIDEO_TOKEN=encoder.token)
        with open(os.path.join(workdir, "view.stderr"), "wb") as summary:
            if paced:
                viewer = subprocess.Popen([sys.executable, RECEIVER, str(encoder.port)], stdout=subprocess.PIPE,
                                          stderr=summary, env=viewer_env)
                receipts = Receipts(viewer.stdout.fileno())
            else:
                viewer = subprocess.Popen([tools.view, "--port", str(encoder.port), "--output", "/dev/null",
                                           "--latency-log", log], stdout=subprocess.DEVNULL, stderr=summary,
                                          env=viewer_env)
        if not encoder.reader.wait_for(lambda e: e.get("type") == "stats" and e.get("clients", 0) >= 1, 10):
            raise RuntimeError("the stream client did not get in")
        pid = encoder.process.pid
        reader = find_reader_thread(pid)
        reader_before = thread_cpu_seconds(pid, reader) if reader else None

        # The writer's CPU spent waiting for a slot to come back, apart: what a
        # copy into the slot leaves over is then the rest of write_frame.
        waited = [0.0]
        if encoder.pool is not None:
            acquire = encoder.pool.acquire

            def timed_acquire(wait):
                start = time.thread_time()
                try:
                    return acquire(wait)
                finally:
                    waited[0] += time.thread_time() - start
            encoder.pool.acquire = timed_acquire

        written = 0
        first_start = last_end = None
        cpu_start = time.thread_time()
        try:
            for index in range(frames):
                frame_id = index + 1
                start = time.monotonic()
                if receipts is None:
                    encoder.write_frame(frame_id, bench.WIDTH, bench.HEIGHT, clip.frame(index))
                elif encoder.pool is not None:
                    # Copied into a slot at once, announced once the frame before
                    # it is past the stream's shrink: the encoder then holds that
                    # one in its session and nothing else, and the new one waits
                    # in its mailbox for the session.
                    announcement = encoder.pool.stage(bench.WIDTH, bench.HEIGHT, frame_id, [clip.frame(index)],
                                                      RECEIPT_WAIT_SECONDS)
                    pool = encoder.pool
                    if not receipts.wait_until(lambda: unreleased(pool) <= 1 and
                                               receipts.newest >= frame_id - UNACKNOWLEDGED, RECEIPT_WAIT_SECONDS):
                        stalls += 1
                    encoder.write(announcement)
                else:
                    # The second frame too waits for the first: written together, both
                    # can reach the reader before the loop has taken the first, and
                    # the newer replaces it there.
                    if index >= 1 and not receipts.wait_until(
                            lambda: receipts.newest >= max(1, frame_id - IN_FLIGHT), RECEIPT_WAIT_SECONDS):
                        stalls += 1
                    start = time.monotonic()
                    encoder.write_frame(frame_id, bench.WIDTH, bench.HEIGHT, clip.frame(index))
                last_end = time.monotonic()
                first_start = first_start if first_start is not None else start
                written += 1
        except zorvane.SlotTimeout as error:
            raise RuntimeError(str(error)) from None
        except OSError as error:
            raise RuntimeError(f"the encoder stopped reading after {written} frames: {error}") from None
        writer_cpu = time.thread_time() - cpu_start
        if receipts is not None and not receipts.wait_until(lambda: receipts.newest >= written,
                                                            RECEIPT_WAIT_SECONDS):
            stalls += 1

        reader_cpu = None
        if reader and wait_until_read(pid, reader, encoder.process.stdin.fileno()):
            after = thread_cpu_seconds(pid, reader)
            if after is not None and reader_before is not None:
                reader_cpu = after - reader_before
        # Before the end of input: the encoder writes no line on its way out,
        # and the frame still in its stream encoder when the input ends never
        # reaches the client.
        final = encoder.reader.wait_for(lambda event: accounts_for(event, written), FINAL_STATS_SECONDS)
        closed = time.monotonic()
        encoder.close_input()
        status, cpu, end = bench.wait_with_usage(encoder.process, 20)
        if receipts is not None:
            receipts.drain(5)
        try:
            viewer.wait(timeout=5)
        except subprocess.TimeoutExpired:
            bench.stop_process(viewer)
        encoder.reader.join(5)
    except BaseException:
        bench.stop_process(viewer)
        if encoder is not None:
            bench.stop_process(encoder.process)
        raise
    finally:
        stderr.close()
        if viewer is not None and viewer.stdout is not None:
            viewer.stdout.close()
        if encoder is not None and encoder.pool is not None:
            encoder.pool.close()

    if receipts is not None:
        received = receipts.received
    else:
        with open(log, encoding="ascii") as file:
            received = read_receive_log(file)
    result = stream_figures(written, received, first_start, closed, end, final)
    result.update({
        "paced": paced, "receipt_stalls": stalls if paced else None,
        "missing": sorted(set(range(1, written + 1)) - set(received)),
        "status": status, "input_fps": written / (last_end - first_start) if written > 1 else None,
        "writer_cpu_per_frame_ms": writer_cpu / written * 1000,
        "slot_wait_cpu_per_frame_ms": waited[0] / written * 1000 if shared_memory else None,
        "cpu_per_frame_ms": cpu / max(1, len(received)) * 1000,
        "reader_tid": reader,
        "reader_cpu_per_frame_ms": reader_cpu / written * 1000 if reader_cpu is not None else None,
    })
    if status != 0:
        with open(os.path.join(workdir, "encoder.stderr"), encoding="utf-8", errors="replace") as file:
            result["error"] = f"exit status {status}: " + file.read().strip()[-300:]
    return result


# ---------------------------------------------------------------------------
# The figures.

MARK = "*"  # beside a figure of a run whose client got fewer frames than were written


def paired_ratios(ours, theirs, key):
    """Run by run (the runs alternate, so run i of each met the same moment), ours over theirs."""
    return [ratio for ratio, _ in paired(ours, theirs, key)]


def paired(ours, theirs, key):
    """As paired_ratios, each with whether either run of the pair skipped frames."""
    return [(a[key] / b[key], bool(skipped(a) or skipped(b))) for a, b in zip(ours, theirs)
            if not a.get("error") and not b.get("error") and a.get(key) and b.get(key)]


def received_of_written(runs):
    """`127 122 149 of 300`: what each run's client got of the frames written."""
    good = [r for r in runs if not r.get("error") and r.get("written") is not None]
    if not good:
        return "-"
    if len({r["written"] for r in good}) == 1:
        return " ".join(str(r["frames_out"]) for r in good) + f" of {good[0]['written']}"
    return " ".join(f"{r['frames_out']}/{r['written']}" for r in good)


def skipped_note(runs):
    """What a mark means, with the counts, or "" when every client got every frame."""
    good = [r for r in runs if not r.get("error")]
    count = sum(1 for r in good if skipped(r))
    if not count:
        return ""
    return (f"{MARK}: in {count} of {len(good)} runs the client got fewer frames than were written "
            f"({received_of_written(good)}), where ffmpeg encodes every frame: not the same work")


def received_total(runs):
    """`900 of 900`: what the runs' clients got of the frames written, all runs together; "-" with none."""
    good = [r for r in runs if not r.get("error") and r.get("written") is not None]
    if not good:
        return "-"
    return f"{sum(r['frames_out'] for r in good)} of {sum(r['written'] for r in good)}"


def inputs_line(where, runs):
    """`shared memory: stream alone Fx ffmpeg, R of W frames received, input Ix the pipe`, with each run's
    ratios: the stream from the paced runs (every frame offered only when the encoder can take it), the input
    from the runs as fast as written. A ratio of a run that skipped frames is marked."""
    paced = runs.get(PACED["shared memory"], [])
    stream = paired(paced, runs["ffmpeg"], "fps")
    ceiling = paired_ratios(runs["shared memory"], runs["pipe"], "input_fps")

    def ratio(values):
        return f"{statistics.median(values):.2f}x" if values else "-"

    def per_run(values):
        return " ".join(f"{value:.2f}" for value in values) if values else "-"
    marked = any(skip for _, skip in stream)
    stream_per_run = " ".join(f"{value:.2f}" + (MARK if skip else "") for value, skip in stream) or "-"
    note = skipped_note(paced)
    return (f"shared memory: stream alone {ratio([value for value, _ in stream])}{MARK if marked else ''} "
            f"ffmpeg, {received_total(paced)} frames received, input {ratio(ceiling)} the pipe ({where}; "
            f"medians of per-run ratios, stream/ffmpeg per run {stream_per_run}, received per run "
            f"{received_of_written(paced)}, input/pipe per run {per_run(ceiling)}"
            + (f"; {note}" if note else "") + ")")


def stream_goal(stream, goal=STREAM_GOAL):
    """The goal's verdict on the paired runs, a run that skipped frames counting as a miss whatever its
    ratio: "met", "missed" or "-" (no pair)."""
    if not stream:
        return "-"
    judged = statistics.median([0.0 if skip else value for value, skip in stream])
    return "met" if judged >= goal else "missed"


def stream_goal_for(cpus, all_cpus):
    """The stream's goal over ffmpeg where the run had `cpus` CPUs (all of them, or pinned), or None."""
    if cpus == 2:
        return STREAM_GOAL_PINNED
    return STREAM_GOAL if all_cpus else None


def writer_part(writer, copy):
    """The writer's CPU per frame (ms) over one copy's, against WRITER_GOAL."""
    if writer is None or not copy:
        return "writer: - one copy"
    ratio = writer / copy
    return (f"writer: {ratio:.2f}x one copy ({writer:.2f} against {copy:.2f} ms/frame; goal <= {WRITER_GOAL:g}x: "
            + ("met" if ratio <= WRITER_GOAL else "missed") + ")")


def goals_line(where, runs, copies, bench, goal):
    """The goals of one setting: the reader's and the writer's CPU from the runs as fast as written, and,
    with a `goal` (times ffmpeg), the stream alone from the paced runs."""
    shared = runs["shared memory"]
    reader = bench.median_of(shared, "reader_cpu_per_frame_ms")
    writer = bench.median_of(shared, "writer_cpu_per_frame_ms")
    copy = bench.median_of(copies, "copy_cpu_ms")
    stream = paired(runs.get(PACED["shared memory"], []), runs["ffmpeg"], "fps")
    parts = [f"encoder reader {bench.fmt(reader, 2)} ms/frame (goal <= {READER_GOAL_MS}: "
             + ("-" if reader is None else "met" if reader <= READER_GOAL_MS else "missed") + ")",
             writer_part(writer, copy)]
    if goal is not None:
        median = statistics.median([value for value, _ in stream]) if stream else None
        skips = sum(1 for _, skip in stream if skip)
        parts.append(f"stream alone {bench.fmt(median, 2)}x{MARK if skips else ''} ffmpeg, "
                     f"{received_total(runs.get(PACED['shared memory'], []))} frames received (goal >= "
                     f"{goal:g}x, every frame: {stream_goal(stream, goal)}"
                     + (f"; {skips} of {len(stream)} runs skipped frames and count as misses" if skips else "")
                     + ")")
    return f"goals, {where}: " + "; ".join(parts)


def cell(bench, runs, key, digits=1, each=False, mark=False):
    """The median of the runs' figures, with each run's in brackets when `each`; with `mark`, a figure of a
    run that skipped frames is marked, and the median too when any is."""
    value = bench.fmt(bench.median_of(runs, key), digits)
    good = [r for r in runs if not r.get("error") and r.get(key) is not None]
    marked = mark and any(skipped(r) for r in good)
    if marked:
        value += MARK
    if each and len(good) > 1:
        value += " (" + " ".join(f"{r[key]:.{digits}f}" + (MARK if mark and skipped(r) else "")
                                 for r in good) + ")"
    return value


def print_inputs(bench, settings, frames, repeats, load, steal, elapsed, results, copies):
    print()
    print(f"inputs: pipe and shared frame pool, {bench.WIDTH}x{bench.HEIGHT} RGBA, {frames} frames, one stream "
          f"client (640x360), runs alternating; medians of {repeats} runs (each run's value in brackets)")
    print(f"load average at start {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; steal during the run "
          f"{steal * 100:.1f}%; {elapsed:.0f} s")
    print("pipe, shared memory: as fast as write_frame goes; paced: each frame offered only when the stream's "
          "encoder can take it without a newer one replacing one it holds, so that every frame is encoded as "
          "ffmpeg's are (the stream alone's figure against ffmpeg): through the pool copied into a slot at once "
          "and announced once every earlier frame is released and the viewer has the one "
          f"{UNACKNOWLEDGED} before it, through the pipe written once the viewer has the one {IN_FLIGHT} before it")
    print("input ceiling: frames the writer got into the encoder per second (first write start to last write "
          "end), in the run serving the stream; stream: frames the client got per second (first write start to "
          "exit, less the wait for the final stats after the client's last frame); received: frames the client "
          "got of those written, each run (ffmpeg encodes every frame it reads); writer: the writing thread's CPU "
          "(of which slot wait: in the pool's wait for a released slot); one copy: a plain copy of a frame into a "
          "slot in this process; reader: the encoder's input thread's CPU over frames read; encoder: all its CPU "
          "over frames streamed; dropped_raw: the encoder's, from its first stats line with every frame written "
          "encoded or dropped")
    print(f"{MARK}: the run's client got fewer frames than were written: the stream skipped frames that ffmpeg "
          "encoded, so the figure is not the same work as ffmpeg's and counts as a miss for the goal")
    print()
    header = ["CPUs", "input", "input ceiling fps", "stream fps", "received", "writer CPU ms/fr",
              "one copy CPU [wall] ms", "of which slot wait", "encoder reader CPU ms/fr", "encoder CPU ms/fr",
              "dropped_raw"]
    table = []
    for where, _ in settings:
        runs = results[where]
        copy = (f"{bench.fmt(bench.median_of(copies[where], 'copy_cpu_ms'), 2)} "
                f"[{bench.fmt(bench.median_of(copies[where], 'copy_wall_ms'), 2)}]")
        for name in RUNS:
            if name not in runs:
                continue
            peer = runs[name]
            good = [r for r in peer if not r.get("error")]
            if not good:
                table.append([where, name] + [""] * (len(header) - 3)
                             + ["error: " + (peer[0]["error"] if peer else "no run")])
                continue
            ours, fast = name != "ffmpeg", name in INPUTS
            table.append([where, name, cell(bench, good, "input_fps", each=True) if ours and fast else "",
                          cell(bench, good, "fps", each=True, mark=True), received_of_written(good),
                          cell(bench, good, "writer_cpu_per_frame_ms", 2), copy if ours and fast else "",
                          cell(bench, good, "slot_wait_cpu_per_frame_ms", 2) if name == "shared memory" else "",
                          cell(bench, good, "reader_cpu_per_frame_ms", 2, each=True) if ours else "",
                          cell(bench, good, "cpu_per_frame_ms", 2),
                          cell(bench, good, "dropped_raw", 0, each=True) if ours else ""])
    bench.print_table(header, table)
    print()
    problems = [f"{where} {name}: {r['error']}" for where, _ in settings for name in RUNS
                for r in results[where].get(name, []) if r.get("error")]
    for problem in problems:
        print("problem: " + problem)
    ours = [r for where, _ in settings for name in RUNS if name != "ffmpeg" for r in results[where].get(name, [])
            if not r.get("error")]
    if any(r.get("reader_cpu_per_frame_ms") is None for r in ours):
        print("note: the encoder's reader thread was not found in some runs (no single thread waiting in "
              "read() on its input), so their reader figures are missing")
    stalls = sum(r.get("receipt_stalls") or 0 for r in ours)
    if stalls:
        print(f"note: in paced runs the viewer got no frame for {RECEIPT_WAIT_SECONDS} s {stalls} times (a frame "
              "lost), and the writer went on")
    if any(r.get("dropped_raw") is None for r in ours):
        print(f"note: in some runs no stats line within {FINAL_STATS_SECONDS} s of the last write had every frame "
              "written encoded or dropped, so their dropped_raw is missing")
    lines = []
    for index, (where, cpus) in enumerate(settings):
        lines.append(inputs_line(where, results[where]))
        lines.append(goals_line(where, results[where], copies[where], bench,
                                stream_goal_for(len(cpus), index == len(settings) - 1)))
    for line in lines:
        print(line)
    return problems, lines


def measure_inputs(args, bench):
    """The --inputs mode; `bench` is the bench module (its clip, writer helpers and ffmpeg peer)."""
    tools = bench.Tools(args.build)
    kinds = bench.read_encoder_settings(args.build)
    frames = args.frames or (90 if args.quick else bench.CLIP_FRAMES)
    repeats = args.repeat or (1 if args.quick else 3)
    clip = bench.Clip(bench.source_clip(args, max(frames, COPIES + 1)))
    frames = min(frames, clip.frames)
    available = sorted(os.sched_getaffinity(0))
    settings = [(f"{cpus} pinned CPUs" if cpus < len(available) else f"all {cpus} CPUs", set(available[:cpus]))
                for cpus in sorted({min(2, len(available)), len(available)})]
    load = os.getloadavg()
    stat_before = bench.cpu_times()
    started = time.monotonic()
    results = {where: {name: [] for name in RUNS} for where, _ in settings}
    copies = {where: [] for where, _ in settings}
    with tempfile.TemporaryDirectory(prefix="zorvane-inputs-") as scratch:
        for number in range(1, repeats + 1):
            for where, cpus in settings:
                with bench.pinned(cpus):
                    copies[where].append(copy_cost(clip))
                for name in RUNS:
                    paced = name in PACED.values()
                    bench.progress(f"inputs: {where}, {name}, run {number}/{repeats}, {frames} frames "
                                   + ("each once the viewer has the one before the last" if paced else
                                      "as fast as possible"))
                    workdir = tempfile.mkdtemp(dir=scratch)
                    try:
                        with bench.pinned(cpus):
                            if name == "ffmpeg":
                                result = bench.measure_ffmpeg(bench.JOBS[0], kinds, len(cpus), clip, frames, None,
                                                              workdir)
                            else:
                                result = measure_input(bench, tools, clip, frames, name.startswith("shared memory"),
                                                       workdir, paced=paced)
                    except (RuntimeError, OSError) as error:
                        result = {"error": str(error) or type(error).__name__}
                    shutil.rmtree(workdir, ignore_errors=True)
                    results[where][name].append(result)
                    bench.progress("    " + describe_run(bench, result))
    steal = bench.steal_share(stat_before, bench.cpu_times())
    problems, lines = print_inputs(bench, settings, frames, repeats, load, steal, time.monotonic() - started,
                                   results, copies)
    if args.json:
        data = {"machine": {"cpus": len(available), "two_cpus": sorted(settings[0][1])}, "frames": frames,
                "repeats": repeats, "load_average": load, "steal": steal,
                "inputs": {where: {"runs": results[where], "copy": copies[where]} for where, _ in settings},
                "lines": lines}
        with open(args.json, "w", encoding="utf-8") as file:
            import json
            json.dump(data, file, indent=1, default=str)
        print(f"bench: figures written: {args.json}")
    return 1 if problems else 0


def describe_run(bench, result):
    if result.get("error"):
        return "error: " + result["error"]
    line = bench.summary_line(result)
    if result.get("input_fps") and not result.get("paced"):
        line += f", input {result['input_fps']:.1f} fps, writer {result['writer_cpu_per_frame_ms']:.2f} ms/frame"
    if result.get("reader_cpu_per_frame_ms") is not None:
        line += f", reader {result['reader_cpu_per_frame_ms']:.2f} ms/frame"
    return line
