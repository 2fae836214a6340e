"""Picture quality of the takes beside ffmpeg/libx264, and the stream's latency beside a take.

Quality: two clips made with ffmpeg's lavfi, a camera-like one (a slow pan and
zoom over a detailed picture with mild sensor noise) and a high-motion one
(the same picture panned and zoomed fast). The encoder records each take size
from real-time input on 2 pinned CPUs; ffmpeg/libx264 encodes the same frames,
fitted the same way, at the same bit rate, size and rate, at presets
ultrafast and veryfast (no tune: as desktop recorders use it). Each movie is
compared by ffmpeg's ssim and psnr filters with the source fitted by ffmpeg's
bicubic scale, Y plane, frame by frame.

Latency: the stream alone and the stream beside the default take, alternated
in one run on 2 pinned CPUs, from each frame's write end to the client holding
its packet.

Standard library only; bench.py hands in what it shares.
"""

import os
import re
import statistics
import subprocess
import tempfile

QUALITY_FRAMES = 180  # 3 s at 60 fps: 1.5 GB of RGBA a clip
QUALITY_TAKES = [("1080x720", 1080, 720, 60), ("1920x1080", 1920, 1080, 30)]
PRESETS = ("veryfast", "ultrafast")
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
    scores = [_per_frame_psnr(movie, source, source_size, fit, shift, step) for shift in range(MAX_SHIFT + 1)]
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


def measure_quality(shared, kept_dir, clip_dir, bitrate):
    """{clip: {take: {"encoder"|preset: {ssim_y, psnr_y, frames}, ...}}}, the take's figures beside.
    Clips are found in kept_dir or made in clip_dir; one made there goes once it is measured, unless
    the two are one (--keep-clips)."""
    figures = {}
    two = set(sorted(os.sched_getaffinity(0))[:2])
    with tempfile.TemporaryDirectory(prefix="zorvane-quality-") as scratch:
        for name in CLIPS:
            shared.progress(f"quality: making or finding the {name} clip")
            source = clip_path(kept_dir, clip_dir, name, shared.WIDTH, shared.HEIGHT)
            clip = shared.Clip(source)
            size = (shared.WIDTH, shared.HEIGHT)
            for take in QUALITY_TAKES:
                label, width, height, rate = take
                row = figures.setdefault(name, {}).setdefault(label, {})
                workdir = tempfile.mkdtemp(dir=scratch)
                shared.progress(f"quality: {name}, encoder, {label} take at {rate}, 2 CPUs, real time")
                with shared.pinned(two):
                    job = shared.Job("quality", f"{label} take", (label, width, height))
                    result = shared.measure_encoder(job, shared.tools, clip, QUALITY_FRAMES, shared.REAL_TIME_FPS,
                                                    workdir, rate)
                movie = os.path.join(workdir, "take.mp4")
                offered = QUALITY_FRAMES * rate // 60
                if result.get("take_state") != "saved" or not os.path.exists(movie):
                    row["encoder"] = {"error": f"take {result.get('take_state')} {result.get('take_error', '')}"}
                elif result.get("take_frames", 0) < offered - MAX_SHIFT:
                    # Past what the alignment searches: a score would pair
                    # pictures with the wrong frames.
                    row["encoder"] = {"error": f"the take kept {result.get('take_frames')} of {offered} frames, "
                                               f"more than {MAX_SHIFT} short: not scored"}
                else:
                    indices = source_indices(movie, source, size, fit_filter(width, height), 60 // rate)
                    row["encoder"] = compare(movie, source, size, take, indices)
                    row["encoder"].update({"take_frames": result.get("take_frames"),
                                           "first_source_frame": indices[0] if indices else None,
                                           "take_level": result.get("take_level")})
                for preset in PRESETS:
                    shared.progress(f"quality: {name}, ffmpeg libx264 {preset}, {label} at {rate}")
                    peer_movie = os.path.join(workdir, f"{preset}.mp4")
                    try:
                        every = list(range(0, QUALITY_FRAMES, 60 // rate))
                        encode_peer(preset, source, size, take, bitrate, peer_movie, every)
                        row[preset] = compare(peer_movie, source, size, take, every)
                    except (RuntimeError, subprocess.TimeoutExpired) as error:
                        row[preset] = {"error": str(error)}
            del clip
            # Only one clip at a time takes space: each is made again next run.
            if os.path.dirname(source) == clip_dir and clip_dir != kept_dir:
                os.remove(source)
    return figures


def _fmt(entry, key, digits):
    value = entry.get(key) if entry else None
    return "n/a" if value is None else f"{value:.{digits}f}"


def print_quality(figures, bitrate, describe_level):
    print()
    print(f"quality: SSIM-Y against the source fitted by ffmpeg's bicubic, {bitrate // 1000000} Mb/s, "
          f"{QUALITY_FRAMES} frames at 60 fps, encoder on 2 pinned CPUs in real time")
    for name, takes in figures.items():
        for label, row in takes.items():
            print(f"quality: {name} {label} ssim encoder {_fmt(row.get('encoder'), 'ssim_y', 3)} "
                  f"veryfast {_fmt(row.get('veryfast'), 'ssim_y', 3)} ultrafast {_fmt(row.get('ultrafast'), 'ssim_y', 3)}")
    print("PSNR-Y dB, the same movies:")
    for name, takes in figures.items():
        for label, row in takes.items():
            print(f"  {name} {label}: encoder {_fmt(row.get('encoder'), 'psnr_y', 1)} "
                  f"veryfast {_fmt(row.get('veryfast'), 'psnr_y', 1)} ultrafast {_fmt(row.get('ultrafast'), 'psnr_y', 1)}"
                  + (f" ({row['encoder'].get('error')})" if row.get("encoder", {}).get("error") else
                     f" (encoder's take level: {describe_level(row.get('encoder', {}).get('take_level'))})"))


def measure_latency(shared, clip):
    """Stream latency from write end, alone and beside the default take, alternated on 2 pinned CPUs."""
    two = set(sorted(os.sched_getaffinity(0))[:2])
    runs = {"alone": [], "take": []}
    with tempfile.TemporaryDirectory(prefix="zorvane-latency-") as scratch:
        for number in range(1, LATENCY_ROUNDS + 1):
            for key, job in (("alone", shared.Job("stream", "stream 640x360")),
                             ("take", shared.Job("take720", "stream + 1080x720 take", ("1080x720", 1080, 720)))):
                shared.progress(f"latency: {job.label}, round {number}/{LATENCY_ROUNDS}, 2 CPUs, "
                                f"{LATENCY_FRAMES} frames at {shared.REAL_TIME_FPS} fps")
                workdir = tempfile.mkdtemp(dir=scratch)
                with shared.pinned(two):
                    result = shared.measure_encoder(job, shared.tools, clip, LATENCY_FRAMES, shared.REAL_TIME_FPS,
                                                    workdir)
                runs[key].append(result)
    figures = {}
    for key, results in runs.items():
        good = [r for r in results if r.get("p50_end") is not None]
        figures[key] = {"p50_end_ms": statistics.median(r["p50_end"] for r in good) if good else None,
                        "p99_end_ms": statistics.median(r["p99_end"] for r in good) if good else None}
    alone, take = figures["alone"], figures["take"]
    if alone["p50_end_ms"] and take["p50_end_ms"]:
        figures["ratio_p50"] = take["p50_end_ms"] / alone["p50_end_ms"]
        figures["ratio_p99"] = take["p99_end_ms"] / alone["p99_end_ms"]
    return figures


def print_latency(figures):
    print()
    if "ratio_p50" not in figures:
        print("latency with take / without: not measured")
        return
    print(f"stream latency from write end, 2 pinned CPUs: alone p50 {figures['alone']['p50_end_ms']:.1f} "
          f"p99 {figures['alone']['p99_end_ms']:.1f} ms; beside the 1080x720 take p50 "
          f"{figures['take']['p50_end_ms']:.1f} p99 {figures['take']['p99_end_ms']:.1f} ms")
    print(f"latency with take / without: p50 {figures['ratio_p50']:.2f}x p99 {figures['ratio_p99']:.2f}x")
