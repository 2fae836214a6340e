"""The two ways frames reach the encoder, pipe and shared frame pool, side by side (bench.py --inputs).

Each run starts the encoder through the Python client, as a parent does
(zorvane.Encoder, with shared_memory=True for the pool), with one stream
client, and writes the clip with write_frame as fast as it goes. Runs
alternate: pipe, shared memory, ffmpeg, on 2 pinned CPUs and on all of them,
and a plain copy of a frame into a slot is timed in the same process before
each round, so that every figure of a round meets the same moment of a
shared machine. Per run:

- the input ceiling: frames the writer got into the encoder per second,
  first write start to last write end, in the run that also serves the
  stream (see stream_alone_line for why the same run);
- the stream alone: frames the client got per second, until the encoder's
  exit;
- the writer's CPU per frame: this thread's own (CLOCK_THREAD_CPUTIME_ID),
  so the event reader's thread does not count;
- the encoder reader's CPU per frame: the run time the kernel counted for
  the encoder's thread that reads standard input, over the frames it read.

The reader thread has no name of its own, so it is found as the one thread
of the encoder blocked in read() on descriptor 0 once the encoder is ready
and before the first frame: nothing else in the process reads its input.
"""

import array
import fcntl
import os
import shutil
import statistics
import subprocess
import tempfile
import termios
import time

import zorvane

READER_GOAL_MS = 0.3
STREAM_GOAL = 2.0  # the stream alone with shared memory, over ffmpeg, on all CPUs
COPIES = 30
INPUTS = ("pipe", "shared memory", "ffmpeg")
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


def measure_input(bench, tools, clip, frames, shared_memory, workdir):
    """The stream alone, fed with write_frame as fast as it goes, through the pipe or the pool."""
    stderr = open(os.path.join(workdir, "encoder.stderr"), "wb")
    viewer = None
    encoder = None
    try:
        try:
            encoder = zorvane.Encoder(tools.encoder, env=dict(os.environ), stderr=stderr, shared_memory=shared_memory)
        except zorvane.EncoderError as error:
            raise RuntimeError(str(error)) from None
        log = os.path.join(workdir, "receive.log")
        with open(os.path.join(workdir, "view.stderr"), "wb") as summary:
            viewer = subprocess.Popen([tools.view, "--port", str(encoder.port), "--output", "/dev/null",
                                       "--latency-log", log], stdout=subprocess.DEVNULL, stderr=summary,
                                      env=dict(os.environ, ZORV_VIDEO_TOKEN=encoder.token))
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
                start = time.monotonic()
                encoder.write_frame(index + 1, bench.WIDTH, bench.HEIGHT, clip.frame(index))
                last_end = time.monotonic()
                first_start = first_start if first_start is not None else start
                written += 1
        except zorvane.SlotTimeout as error:
            raise RuntimeError(str(error)) from None
        except OSError as error:
            raise RuntimeError(f"the encoder stopped reading after {written} frames: {error}") from None
        writer_cpu = time.thread_time() - cpu_start

        reader_cpu = None
        if reader and wait_until_read(pid, reader, encoder.process.stdin.fileno()):
            after = thread_cpu_seconds(pid, reader)
            if after is not None and reader_before is not None:
                reader_cpu = after - reader_before
        encoder.close_input()
        status, cpu, end = bench.wait_with_usage(encoder.process, 20)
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
        if encoder is not None and encoder.pool is not None:
            encoder.pool.close()

    received = 0
    with open(log, encoding="ascii") as file:
        received = sum(1 for line in file if len(line.split()) == 2)
    wall = end - first_start
    stats = encoder.reader.last(lambda e: e.get("type") == "stats")
    result = {
        "written": written, "frames_out": received, "wall": wall, "status": status,
        "fps": received / wall, "input_fps": written / (last_end - first_start) if written > 1 else None,
        "writer_cpu_per_frame_ms": writer_cpu / written * 1000,
        "slot_wait_cpu_per_frame_ms": waited[0] / written * 1000 if shared_memory else None,
        "cpu_per_frame_ms": cpu / max(1, received) * 1000,
        "reader_tid": reader,
        "reader_cpu_per_frame_ms": reader_cpu / written * 1000 if reader_cpu is not None else None,
        "dropped_raw": stats.get("dropped_raw") if stats else None,
    }
    if status != 0:
        with open(os.path.join(workdir, "encoder.stderr"), encoding="utf-8", errors="replace") as file:
            result["error"] = f"exit status {status}: " + file.read().strip()[-300:]
    return result


# ---------------------------------------------------------------------------
# The figures.

def paired_ratios(ours, theirs, key):
    """Run by run (the runs alternate, so run i of each met the same moment), ours over theirs."""
    return [a[key] / b[key] for a, b in zip(ours, theirs)
            if not a.get("error") and not b.get("error") and a.get(key) and b.get(key)]


def inputs_line(where, runs):
    """`shared memory: stream alone Fx ffmpeg, input Ix the pipe`, with each run's ratios."""
    stream = paired_ratios(runs["shared memory"], runs["ffmpeg"], "fps")
    ceiling = paired_ratios(runs["shared memory"], runs["pipe"], "input_fps")

    def ratio(values):
        return f"{statistics.median(values):.2f}x" if values else "-"

    def per_run(values):
        return " ".join(f"{value:.2f}" for value in values) if values else "-"
    return (f"shared memory: stream alone {ratio(stream)} ffmpeg, input {ratio(ceiling)} the pipe ({where}; "
            f"medians of per-run ratios, stream/ffmpeg per run {per_run(stream)}, input/pipe per run "
            f"{per_run(ceiling)})")


def goals_line(where, runs, copies, bench, all_cpus):
    shared = runs["shared memory"]
    reader = bench.median_of(shared, "reader_cpu_per_frame_ms")
    writer = bench.median_of(shared, "writer_cpu_per_frame_ms")
    copy = bench.median_of(copies, "copy_cpu_ms")
    stream = paired_ratios(shared, runs["ffmpeg"], "fps")
    parts = [f"encoder reader {bench.fmt(reader, 2)} ms/frame (goal <= {READER_GOAL_MS}: "
             + ("-" if reader is None else "met" if reader <= READER_GOAL_MS else "missed") + ")",
             f"writer {bench.fmt(writer, 2)} ms/frame against one copy {bench.fmt(copy, 2)} ms ("
             + ("-" if writer is None or copy is None else "met" if writer <= copy else "missed") + ")"]
    if all_cpus:
        median = statistics.median(stream) if stream else None
        parts.append(f"stream alone {bench.fmt(median, 2)}x ffmpeg (goal >= {STREAM_GOAL:g}x: "
                     + ("-" if median is None else "met" if median >= STREAM_GOAL else "missed") + ")")
    return f"goals, {where}: " + "; ".join(parts)


def cell(bench, runs, key, digits=1, each=False):
    value = bench.fmt(bench.median_of(runs, key), digits)
    values = [r[key] for r in runs if not r.get("error") and r.get(key) is not None]
    if each and len(values) > 1:
        value += " (" + " ".join(f"{v:.{digits}f}" for v in values) + ")"
    return value


def print_inputs(bench, settings, frames, repeats, load, steal, elapsed, results, copies):
    print()
    print(f"inputs: pipe and shared frame pool, {bench.WIDTH}x{bench.HEIGHT} RGBA, {frames} frames as fast as "
          f"write_frame goes, one stream client (640x360), runs alternating; medians of {repeats} runs "
          "(each run's value in brackets)")
    print(f"load average at start {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; steal during the run "
          f"{steal * 100:.1f}%; {elapsed:.0f} s")
    print("input ceiling: frames the writer got into the encoder per second (first write start to last write end), "
          "in the run serving the stream; stream: frames the client got per second; writer: the writing "
          "thread's CPU (of which slot wait: in the pool's wait for a released slot); one copy: a plain copy of a frame into a slot in this process; reader: the encoder's "
          "input thread's CPU over frames read; encoder: all its CPU over frames streamed")
    print()
    header = ["CPUs", "input", "input ceiling fps", "stream fps", "writer CPU ms/fr", "one copy CPU [wall] ms",
              "of which slot wait", "encoder reader CPU ms/fr", "encoder CPU ms/fr", "dropped_raw"]
    table = []
    for where, _ in settings:
        runs = results[where]
        copy = (f"{bench.fmt(bench.median_of(copies[where], 'copy_cpu_ms'), 2)} "
                f"[{bench.fmt(bench.median_of(copies[where], 'copy_wall_ms'), 2)}]")
        for name in INPUTS:
            peer = runs[name]
            good = [r for r in peer if not r.get("error")]
            if not good:
                table.append([where, name] + [""] * (len(header) - 3)
                             + ["error: " + (peer[0]["error"] if peer else "no run")])
                continue
            ours = name != "ffmpeg"
            table.append([where, name, cell(bench, good, "input_fps", each=True) if ours else "",
                          cell(bench, good, "fps", each=True), cell(bench, good, "writer_cpu_per_frame_ms", 2),
                          copy if ours else "", cell(bench, good, "slot_wait_cpu_per_frame_ms", 2)
                          if name == "shared memory" else "", cell(bench, good, "reader_cpu_per_frame_ms", 2, each=True) if ours
                          else "", cell(bench, good, "cpu_per_frame_ms", 2),
                          cell(bench, good, "dropped_raw", 0) if ours else ""])
    bench.print_table(header, table)
    print()
    problems = [f"{where} {name}: {r['error']}" for where, _ in settings for name in INPUTS
                for r in results[where][name] if r.get("error")]
    for problem in problems:
        print("problem: " + problem)
    if any(r.get("reader_cpu_per_frame_ms") is None for where, _ in settings for name in INPUTS[:2]
           for r in results[where][name] if not r.get("error")):
        print("note: the encoder's reader thread was not found in some runs (no single thread waiting in "
              "read() on its input), so their reader figures are missing")
    lines = []
    for index, (where, _) in enumerate(settings):
        lines.append(inputs_line(where, results[where]))
        lines.append(goals_line(where, results[where], copies[where], bench, index == len(settings) - 1))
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
    results = {where: {name: [] for name in INPUTS} for where, _ in settings}
    copies = {where: [] for where, _ in settings}
    with tempfile.TemporaryDirectory(prefix="zorvane-inputs-") as scratch:
        for number in range(1, repeats + 1):
            for where, cpus in settings:
                with bench.pinned(cpus):
                    copies[where].append(copy_cost(clip))
                for name in INPUTS:
                    bench.progress(f"inputs: {where}, {name}, run {number}/{repeats}, {frames} frames as fast "
                                   "as possible")
                    workdir = tempfile.mkdtemp(dir=scratch)
                    try:
                        with bench.pinned(cpus):
                            if name == "ffmpeg":
                                result = bench.measure_ffmpeg(bench.JOBS[0], kinds, len(cpus), clip, frames, None,
                                                              workdir)
                            else:
                                result = measure_input(bench, tools, clip, frames, name == "shared memory", workdir)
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
    if result.get("input_fps"):
        line += f", input {result['input_fps']:.1f} fps, writer {result['writer_cpu_per_frame_ms']:.2f} ms/frame"
    if result.get("reader_cpu_per_frame_ms") is not None:
        line += f", reader {result['reader_cpu_per_frame_ms']:.2f} ms/frame"
    return line
