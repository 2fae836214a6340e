"""Picture quality of the takes beside ffmpeg/libx264, and the stream's latency beside a take.

Quality: two clips made with ffmpeg's lavfi, a camera-like one (a slow pan and
zoom over a detailed picture with mild sensor noise) and a high-motion one
(the same picture panned and zoomed fast). The encoder records each take
(1080x720 at 60, 1920x1080 at 30) from the clip written in real time at 60
fps through the pipe, beside the 60 fps stream with a viewer, everything
pinned to 2 and then to 4 CPUs; ffmpeg/libx264 encodes the same frames,
fitted the same way, at the same bit rate, size and rate, at presets
veryfast and ultrafast (no tune: as desktop recorders use it), pinned to the
same CPUs. Each movie is compared by ffmpeg's ssim and psnr filters with the
source fitted by ffmpeg's bicubic scale, Y plane, frame by frame; its real
bit rate is its video's bytes over its length. One line per case says it
plainly, and whether the take meets the goal against veryfast (GOAL_*).

Latency: the stream alone and the stream beside a 1080x720 take, alternated
on 2 and on 4 pinned CPUs, from each frame's write end to the client holding
its packet, against the goal for the ratio (bench.BESIDE_TAKE_GOAL).

Standard library only; bench.py hands in what it shares.
"""

import concurrent.futures
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile

QUALITY_FRAMES = 180  # 3 s at 60 fps: 1.5 GB of RGBA a clip
QUALITY_TAKES = [("1080x720", 1080, 720, 60), ("1920x1080", 1920, 1080, 30)]
PRESETS = ("veryfast", "ultrafast")
REFERENCE = "veryfast"  # the preset the goal sets the take against
QUALITY_CPUS = (2, 4)
# The goal, per case: SSIM-Y at least the reference's less GOAL_SSIM, PSNR-Y
# at least the reference's less GOAL_PSNR_DB, and at least GOAL_KEPT of the
# frames the take was offered at its rate in its file.
GOAL_SSIM = 0.002
GOAL_PSNR_DB = 0.5
GOAL_KEPT = 0.99
# Two movies whose real rates differ by more than this are not equal work:
# the line says so.
RATE_TOLERANCE = 0.03
# ffmpeg passes that score a take against the source at each shift, at once.
ALIGN_WORKERS = 4
LATENCY_ROUNDS = 2
LATENCY_FRAMES = 300

# A detailed still (fractal edge: fine structure beside smooth gradients, as a
# room seen by a camera), drawn larger than the frame and moved over.
_STILL = ("mandelbrot=size=2400x1350:maxiter=600:start_scale=0.02:end_scale=0.02:"
          "outer=normalized_iteration_count:rate=1,trim=end_frame=1,loop=loop=-1:size=1,fps=60")
CLIPS = {
    # About 60 px/s of zoom and 20 px/s of pan, noise of a camera indoors.
    "camera": (_STILL + ",scale=w='2400-t*60':h=-2:eval=frame:flags=bicubic,"
               "crop=1920:1080:x='(iw-1920)/2+t*20-30':y='(ih-1080)/2-t*6+9',noise=alls=6:allf=t"),
    # Whip pans and a fast zoom: most of the picture new every few frames.
    "motion": (_STILL + ",scale=w='2400-t*110':h=-2:eval=frame:flags=bicubic,"
               "crop=1920:1080:x='(iw-1920)/2+(iw-1920)/2*sin(t*4)':y='(ih-1080)/2*(1+cos(t*3))',"
               "noise=alls=6:allf=t"),
}


def _ffmpeg(arguments, timeout=600):
    done = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-y"] + arguments, capture_output=True, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("ffmpeg: " + done.stderr.strip()[-400:])
    return done.stderr


def clip_path(kept_dir, clip_dir, name, width, height):
    """The clip as raw RGBA, rows reversed as the parent writes them: one kept in kept_dir, or made in
    clip_dir."""
    file_name = f"quality-{name}-{width}x{height}-{QUALITY_FRAMES}.rgba"
    size = width * height * 4 * QUALITY_FRAMES
    for folder in (kept_dir, clip_dir):
        if os.path.exists(os.path.join(folder, file_name)) and os.path.getsize(os.path.join(folder, file_name)) == size:
            return os.path.join(folder, file_name)
    path = os.path.join(clip_dir, file_name)
    os.makedirs(clip_dir, exist_ok=True)
    partial = path + ".partial"
    _ffmpeg(["-loglevel", "error", "-f", "lavfi", "-i", CLIPS[name] + ",vflip,format=rgba",
             "-frames:v", str(QUALITY_FRAMES), "-f", "rawvideo", partial])
    if os.path.getsize(partial) != size:
        raise RuntimeError(f"ffmpeg made a {name} clip of the wrong size")
    os.replace(partial, path)
    # Its 1.5 GB would otherwise still be going to disk while the first take
    # records, and the take's own syncs would wait behind it.
    os.sync()
    return path


def fit_filter(width, height):
    """The source fitted as the encoder fits a take: aspect kept, centred, black bars, bicubic."""
    return (f"scale={width}:{height}:force_original_aspect_ratio=decrease:force_divisible_by=2:flags=bicubic,"
            f"pad={width}:{height}:(ow-iw)/2:(oh-ih)/2")


def _source_input(path, width, height):
    return ["-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{width}x{height}", "-framerate", "60", "-i", path]


def _renumber(rate):
    """Picture n at exactly n/rate s. The metrics pair their two inputs by
    time, and setpts=N/rate/TB truncates in the graph's own time base
    (1/60000 for a movie: 999, 1999, ...), which paired a picture with the
    frame before it wherever the other side's times came out whole."""
    return f"settb=1/{rate},setpts=N"


def _reference_chain(indices, fit, rate):
    """The source frames at `indices`, fitted, as the pictures to compare with."""
    # As arithmetic runs: ffmpeg's expressions do not take one term a frame.
    runs = []
    for i in indices:
        if runs and len(runs[-1]) == 1 and i > runs[-1][0]:
            runs[-1].append(i)
        elif runs and len(runs[-1]) > 1 and i - runs[-1][-1] == runs[-1][1] - runs[-1][0]:
            runs[-1].append(i)
        else:
            runs.append([i])
    terms = []
    for run in runs:
        if len(run) == 1:
            terms.append(f"eq(n\\,{run[0]})")
        else:
            terms.append(f"between(n\\,{run[0]}\\,{run[-1]})*not(mod(n-{run[0]}\\,{run[1] - run[0]}))")
    chosen = "+".join(terms)
    return f"vflip,select='{chosen}',{fit},format=yuv420p,{_renumber(rate)}"


MAX_SHIFT = 16  # source frames a take may have missed in all, most of them while its sessions opened


def _per_frame_psnr(movie, source, source_size, fit, start, step):
    """PSNR-Y of each take picture k against source frame start + k * step."""
    graph = (f"[0:v]format=yuv420p,{_renumber(60)}[a];"
             f"[1:v]vflip,trim=start_frame={start},select='not(mod(n\\,{step}))',{fit},format=yuv420p,"
             f"{_renumber(60)}[b];[a][b]psnr=stats_file=-:shortest=1")
    done = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-i", "file:" + movie] +
                          _source_input(source, *source_size) + ["-lavfi", graph, "-f", "null", "-"],
                          capture_output=True, text=True, timeout=600)
    return [min(float(v), 99.0) if v != "inf" else 99.0 for v in re.findall(r"psnr_y:(\S+)", done.stdout)]


def source_indices(movie, source, source_size, fit, step):
    """Which source frame each picture of a take is. A take stamps its
    pictures with admission times, which jitter with the load, and misses
    frames where sessions were still opening, so neither its times nor its
    count say which frame a picture is. Each picture is scored against the
    source at every shift up to MAX_SHIFT (one ffmpeg pass a shift), and the
    shifts, which can only grow along the take, are chosen to score best in
    all."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=ALIGN_WORKERS) as workers:
        scores = list(workers.map(lambda shift: _per_frame_psnr(movie, source, source_size, fit, shift, step),
                                  range(MAX_SHIFT + 1)))
    count = max((len(row) for row in scores), default=0)
    if count == 0:
        return []
    low = -1e9
    # best[k][d]: the best total for pictures 0..k with picture k at shift d.
    best = [[low] * (MAX_SHIFT + 1) for _ in range(count)]
    came = [[0] * (MAX_SHIFT + 1) for _ in range(count)]
    for k in range(count):
        running, running_from = low, 0
        for d in range(MAX_SHIFT + 1):
            if k:
                if best[k - 1][d] > running:
                    running, running_from = best[k - 1][d], d
            here = scores[d][k] if k < len(scores[d]) else low
            best[k][d] = (running if k else 0) + here
            came[k][d] = running_from
    d = max(range(MAX_SHIFT + 1), key=lambda shift: best[count - 1][shift])
    shifts = [0] * count
    for k in range(count - 1, -1, -1):
        shifts[k] = d
        d = came[k][d]
    return [k * step + shift for k, shift in enumerate(shifts)]


def compare(movie, source, source_size, take, indices):
    """SSIM-Y and PSNR-Y of the movie against the fitted source frames at `indices`."""
    _, width, height, rate = take
    fit = fit_filter(width, height)
    graph = (f"[0:v]format=yuv420p,{_renumber(rate)},split[a1][a2];"
             f"[1:v]{_reference_chain(indices, fit, rate)},split[b1][b2];"
             "[a1][b1]ssim=shortest=1;[a2][b2]psnr=shortest=1")
    said = _ffmpeg(["-i", "file:" + movie] + _source_input(source, *source_size) + ["-lavfi", graph, "-f", "null", "-"])
    ssim = re.search(r"SSIM Y:([0-9.]+)", said)
    psnr = re.search(r"PSNR y:([0-9.inf]+)", said)
    frames = re.findall(r"frame=\s*(\d+)", said)
    return {"ssim_y": float(ssim.group(1)) if ssim else None,
            "psnr_y": float(psnr.group(1)) if psnr and psnr.group(1) != "inf" else None,
            "frames": int(frames[-1]) if frames else None}


def encode_peer(preset, source, source_size, take, bitrate, movie, indices):
    _, width, height, rate = take
    _ffmpeg(["-loglevel", "error"] + _source_input(source, *source_size) +
            ["-vf", _reference_chain(indices, fit_filter(width, height), rate), "-r", str(rate),
             "-c:v", "libx264", "-preset", preset, "-b:v", str(bitrate), "-maxrate", str(bitrate),
             "-bufsize", str(bitrate), "-g", str(rate), "-f", "mp4", movie])


def movie_bit_rate(movie):
    """The movie's real video bit rate, bits a second: its video's bytes over the video's length, as ffprobe
    reads them; None when it cannot be read."""
    try:
        done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "packet=size:stream=duration", "-of", "json", "file:" + movie],
                              capture_output=True, text=True, timeout=120)
        data = json.loads(done.stdout)
        size = sum(int(packet["size"]) for packet in data.get("packets", []))
        duration = float(data["streams"][0]["duration"])
    except (OSError, ValueError, KeyError, IndexError, subprocess.TimeoutExpired):
        return None
    return size * 8 / duration if duration > 0 and size else None


def offered_frames(result, rate, source_rate=60):
    """The M of "kept N of M": the frames the take was offered at its rate, from its final status.

    The frames written during the take are its frames + throttled + replaced
    + dropped (with a viewer connected, as here); at its rate it was owed
    that many times rate / source_rate. Its pacing may let one more through
    (the frames it kept, replaced or dropped), and never owes fewer."""
    paced = result.get("take_frames", 0) + result.get("take_replaced", 0) + result.get("take_dropped", 0)
    written = paced + result.get("take_throttled", 0)
    return max(paced, written * rate // source_rate)


def quality_plan(available):
    """The cases in the order they run, [(CPUs, clip, take)], and the CPU counts skipped for want of CPUs.
    One clip at a time: a clip made for the run goes once its cases are done."""
    counts = [cpus for cpus in QUALITY_CPUS if cpus <= available]
    return ([(cpus, clip, take) for clip in CLIPS for take in QUALITY_TAKES for cpus in counts],
            [cpus for cpus in QUALITY_CPUS if cpus > available])


def case_name(cpus, clip, take):
    label, _, _, rate = take
    return f"{cpus} CPUs, {clip} {label}@{rate}"


def rate_difference(ours, theirs):
    """How far the take's rate is from the reference's, as a share of the reference's; None if either is
    missing."""
    if not ours or not theirs:
        return None
    return abs(ours - theirs) / theirs


def rates_differ(ours, theirs):
    difference = rate_difference(ours, theirs)
    return difference is not None and difference > RATE_TOLERANCE


def _percent(share):
    percent = share * 100
    return f"{percent:.0f}" if percent >= 10 else f"{percent:.1f}"


def _mbps(rate):
    return "-" if rate is None else f"{rate / 1e6:.1f}"


def _kept(ours):
    if ours.get("take_frames") is None or ours.get("offered") is None:
        return ""
    return f"kept {ours['take_frames']} of {ours['offered']}"


def case_line(case, row):
    """`take quality (2 CPUs, camera 1920x1080@30): SSIM 0.953, PSNR 35.2 dB, kept 300 of 300; ffmpeg veryfast
    SSIM 0.952, PSNR 35.0 dB; 12.1 Mb/s against ffmpeg's 12.3 Mb/s`, and a note when the two rates differ by
    more than RATE_TOLERANCE."""
    ours, theirs = row.get("encoder") or {}, row.get(REFERENCE) or {}
    kept = _kept(ours)
    if ours.get("error"):
        take = f"not scored ({ours['error']})" + (f", {kept}" if kept else "")
    else:
        take = f"SSIM {_fmt(ours, 'ssim_y', 3)}, PSNR {_fmt(ours, 'psnr_y', 1)} dB" + (f", {kept}" if kept else "")
    if theirs.get("error"):
        peer = f"ffmpeg {REFERENCE}: {theirs['error']}"
    else:
        peer = f"ffmpeg {REFERENCE} SSIM {_fmt(theirs, 'ssim_y', 3)}, PSNR {_fmt(theirs, 'psnr_y', 1)} dB"
    line = (f"take quality ({case_name(*case)}): {take}; {peer}; {_mbps(ours.get('bit_rate'))} Mb/s against "
            f"ffmpeg's {_mbps(theirs.get('bit_rate'))} Mb/s")
    if rates_differ(ours.get("bit_rate"), theirs.get("bit_rate")):
        difference = rate_difference(ours["bit_rate"], theirs["bit_rate"])
        line += f" (rates differ by {_percent(difference)} %: not equal work)"
    return line


def goal_verdict(row):
    """("met" | "missed" | "-", [what fell short]): the take against the reference; "-" when the reference
    has no figures to judge by."""
    ours, theirs = row.get("encoder") or {}, row.get(REFERENCE) or {}
    if theirs.get("error") or theirs.get("ssim_y") is None or theirs.get("psnr_y") is None:
        return "-", [f"no ffmpeg {REFERENCE} figures"]
    short = []
    if ours.get("error") or ours.get("ssim_y") is None or ours.get("psnr_y") is None:
        short.append("the take was not scored")
    else:
        floor = theirs["ssim_y"] - GOAL_SSIM
        if ours["ssim_y"] < floor:
            short.append(f"SSIM {ours['ssim_y']:.4f} under {floor:.4f}")
        floor = theirs["psnr_y"] - GOAL_PSNR_DB
        if ours["psnr_y"] < floor:
            short.append(f"PSNR {ours['psnr_y']:.2f} under {floor:.2f} dB")
    frames, offered = ours.get("take_frames"), ours.get("offered")
    if frames is not None and offered and frames < GOAL_KEPT * offered:
        short.append(f"kept {frames} of {offered}, under {GOAL_KEPT * 100:.0f} %")
    return ("missed" if short else "met"), short


def goal_line(case, row):
    verdict, short = goal_verdict(row)
    line = f"take quality goal ({case_name(*case)}): {verdict}" + (f": {'; '.join(short)}" if short else "")
    ours, theirs = row.get("encoder") or {}, row.get(REFERENCE) or {}
    if rates_differ(ours.get("bit_rate"), theirs.get("bit_rate")):
        line += (f" (on unequal work: the rates differ by "
                 f"{_percent(rate_difference(ours['bit_rate'], theirs['bit_rate']))} %)")
    return line


def goal_summary(figures):
    verdicts = [goal_verdict(row)[0] for row in figures["cases"]]
    return (f"take quality goal: {verdicts.count('met')} of {len(verdicts)} cases met (SSIM at least ffmpeg "
            f"{REFERENCE}'s less {GOAL_SSIM:g}, PSNR at least its less {GOAL_PSNR_DB:g} dB, at least "
            f"{GOAL_KEPT * 100:.0f} % of the frames kept)")


def skipped_line(cpus, available):
    return f"take quality ({cpus} CPUs): skipped, only {available} CPUs here"


def _score_take(row, result, movie, source, size, take):
    """The take's figures into row["encoder"]: SSIM/PSNR, kept N of M, real bit rate."""
    _, width, height, rate = take
    if result.get("error"):
        row["encoder"] = {"error": result["error"]}
        return
    ours = {"take_frames": result.get("take_frames"), "offered": offered_frames(result, rate),
            "take_level": result.get("take_level"), "p50_end_ms": result.get("p50_end"),
            "p99_end_ms": result.get("p99_end")}
    row["encoder"] = ours
    if result.get("take_state") != "saved" or not os.path.exists(movie):
        ours["error"] = f"take {result.get('take_state')} {result.get('take_error', '')}".strip()
        return
    ours["bit_rate"] = movie_bit_rate(movie)
    if ours["take_frames"] < ours["offered"] - MAX_SHIFT:
        # Past what the alignment searches: a score would pair pictures
        # with the wrong frames.
        ours["error"] = f"more than {MAX_SHIFT} frames short"
        return
    indices = source_indices(movie, source, size, fit_filter(width, height), 60 // rate)
    ours.update(compare(movie, source, size, take, indices))
    ours["first_source_frame"] = indices[0] if indices else None


def measure_quality(shared, kept_dir, clip_dir, bitrate):
    """{"cases": [{"cpus", "clip", "take", "encoder": {...}, preset: {...}}], "skipped": [CPU counts],
    "available": CPUs}. Clips are found in kept_dir or made in clip_dir; one made there goes once its cases
    are measured, unless the two are one (--keep-clips)."""
    available = sorted(os.sched_getaffinity(0))
    plan, skipped = quality_plan(len(available))
    figures = {"cases": [], "skipped": skipped, "available": len(available)}
    size = (shared.WIDTH, shared.HEIGHT)
    with tempfile.TemporaryDirectory(prefix="zorvane-quality-") as scratch:
        for name in CLIPS:
            cases = [case for case in plan if case[1] == name]
            if not cases:
                continue
            shared.progress(f"quality: making or finding the {name} clip")
            source = clip_path(kept_dir, clip_dir, name, shared.WIDTH, shared.HEIGHT)
            clip = shared.Clip(source)
            for cpus, _, take in cases:
                label, width, height, rate = take
                cpu_set = set(available[:cpus])
                row = {"cpus": cpus, "clip": name, "take": f"{label}@{rate}"}
                figures["cases"].append(row)
                workdir = tempfile.mkdtemp(dir=scratch)
                shared.progress(f"quality: {name}, encoder, {label} take at {rate}, {cpus} CPUs, real time")
                movie = os.path.join(workdir, "take.mp4")
                try:
                    with shared.pinned(cpu_set):
                        job = shared.Job("quality", f"{label} take", (label, width, height))
                        result = shared.measure_encoder(job, shared.tools, clip, QUALITY_FRAMES,
                                                        shared.REAL_TIME_FPS, workdir, rate)
                except RuntimeError as error:
                    result = {"error": str(error)}
                _score_take(row, result, movie, source, size, take)
                every = list(range(0, QUALITY_FRAMES, 60 // rate))
                for preset in PRESETS:
                    shared.progress(f"quality: {name}, ffmpeg libx264 {preset}, {label} at {rate}, {cpus} CPUs")
                    peer_movie = os.path.join(workdir, f"{preset}.mp4")
                    try:
                        with shared.pinned(cpu_set):
                            encode_peer(preset, source, size, take, bitrate, peer_movie, every)
                        row[preset] = compare(peer_movie, source, size, take, every)
                        row[preset]["bit_rate"] = movie_bit_rate(peer_movie)
                    except (RuntimeError, subprocess.TimeoutExpired) as error:
                        row[preset] = {"error": str(error)}
                shared.progress("    " + case_line((cpus, name, take), row))
                shutil.rmtree(workdir, ignore_errors=True)
            del clip
            # Only one clip at a time takes space: each is made again next run.
            if os.path.dirname(source) == clip_dir and clip_dir != kept_dir:
                os.remove(source)
    return figures


def _fmt(entry, key, digits):
    value = entry.get(key) if entry else None
    return "n/a" if value is None else f"{value:.{digits}f}"


def _case_of(row):
    take = next(take for take in QUALITY_TAKES if f"{take[0]}@{take[3]}" == row["take"])
    return row["cpus"], row["clip"], take


def print_quality(figures, bitrate, describe_level):
    print()
    print(f"take quality: SSIM-Y and PSNR-Y against the source fitted by ffmpeg's bicubic, {bitrate // 1000000} Mb/s "
          f"asked, {QUALITY_FRAMES} frames written at 60 fps through the pipe in real time beside the 60 fps stream "
          f"with a viewer; ffmpeg's x264 on the same frames and CPUs; kept: the take's frames in its file of those "
          f"it was offered at its rate; rates: each movie's video bytes over its length")
    rows = sorted(figures["cases"], key=lambda row: (row["cpus"], list(CLIPS).index(row["clip"]),
                                                      [f"{t[0]}@{t[3]}" for t in QUALITY_TAKES].index(row["take"])))
    for row in rows:
        case = _case_of(row)
        print(case_line(case, row))
        ours, fastest = row.get("encoder") or {}, row.get("ultrafast") or {}
        also = (f"ffmpeg ultrafast SSIM {_fmt(fastest, 'ssim_y', 3)}, PSNR {_fmt(fastest, 'psnr_y', 1)} dB, "
                f"{_mbps(fastest.get('bit_rate'))} Mb/s" if not fastest.get("error") else
                f"ffmpeg ultrafast: {fastest['error']}")
        print(f"  {goal_line(case, row)}")
        print(f"  also: {also}; the take's level {describe_level(ours.get('take_level'))}"
              + (f", its first picture source frame {ours['first_source_frame']}"
                 if ours.get("first_source_frame") is not None else ""))
    for cpus in figures["skipped"]:
        print(skipped_line(cpus, figures["available"]))
    print(goal_summary(figures))


def measure_latency(shared, clip):
    """Stream latency from write end, alone and beside a 1080x720 take at 60, alternated, on 2 and on 4
    pinned CPUs: {"cpus": {count: figures}, "skipped": [counts], "available": CPUs}."""
    available = sorted(os.sched_getaffinity(0))
    counts = [cpus for cpus in QUALITY_CPUS if cpus <= len(available)]
    measured = {"cpus": {}, "skipped": [cpus for cpus in QUALITY_CPUS if cpus > len(available)],
                "available": len(available)}
    with tempfile.TemporaryDirectory(prefix="zorvane-latency-") as scratch:
        for cpus in counts:
            runs = {"alone": [], "take": []}
            for number in range(1, LATENCY_ROUNDS + 1):
                for key, job in (("alone", shared.Job("stream", "stream 640x360")),
                                 ("take", shared.Job("take720", "stream + 1080x720 take", ("1080x720", 1080, 720)))):
                    shared.progress(f"latency: {job.label}, round {number}/{LATENCY_ROUNDS}, {cpus} CPUs, "
                                    f"{LATENCY_FRAMES} frames at {shared.REAL_TIME_FPS} fps")
                    workdir = tempfile.mkdtemp(dir=scratch)
                    try:
                        with shared.pinned(set(available[:cpus])):
                            result = shared.measure_encoder(job, shared.tools, clip, LATENCY_FRAMES,
                                                            shared.REAL_TIME_FPS, workdir)
                    except RuntimeError as error:
                        result = {"error": str(error)}
                    runs[key].append(result)
            measured["cpus"][cpus] = latency_figures(runs)
    return measured


def latency_figures(runs):
    """Medians of the runs' p50/p99 from write end, alone and beside the take, and their ratios."""
    figures = {}
    for key, results in runs.items():
        good = [r for r in results if r.get("p50_end") is not None]
        figures[key] = {"p50_end_ms": statistics.median(r["p50_end"] for r in good) if good else None,
                        "p99_end_ms": statistics.median(r["p99_end"] for r in good) if good else None}
    alone, take = figures["alone"], figures["take"]
    if alone["p50_end_ms"] and take["p50_end_ms"] is not None and alone["p99_end_ms"]:
        figures["ratio_p50"] = take["p50_end_ms"] / alone["p50_end_ms"]
        figures["ratio_p99"] = take["p99_end_ms"] / alone["p99_end_ms"]
    return figures


def latency_lines(measured, goal, verdict):
    """Per CPU count: the figures, and the ratio against `goal` (p50, p99) judged by `verdict`."""
    lines = []
    for cpus, figures in sorted(measured["cpus"].items()):
        if "ratio_p50" not in figures:
            lines.append(f"latency with take / without ({cpus} pinned CPUs): not measured")
            continue
        alone, take = figures["alone"], figures["take"]
        lines.append(f"stream latency from write end, {cpus} pinned CPUs: alone p50 {alone['p50_end_ms']:.1f} "
                     f"p99 {alone['p99_end_ms']:.1f} ms; beside the 1080x720 take p50 {take['p50_end_ms']:.1f} "
                     f"p99 {take['p99_end_ms']:.1f} ms")
        lines.append(f"latency with take / without ({cpus} pinned CPUs): p50 {figures['ratio_p50']:.2f}x p99 "
                     f"{figures['ratio_p99']:.2f}x (goal <= {goal[0]:g}x / {goal[1]:g}x: "
                     f"{verdict(figures['ratio_p50'], figures['ratio_p99'])})")
    for cpus in measured["skipped"]:
        lines.append(f"latency with take / without ({cpus} pinned CPUs): skipped, only {measured['available']} "
                     "CPUs here")
    return lines


def print_latency(measured, goal, verdict):
    print()
    for line in latency_lines(measured, goal, verdict):
        print(line)
