#!/usr/bin/env python3
"""Draws the benchmark's figures with matplotlib, from the JSON that
`scripts/bench --json FILE` writes (or the same data in memory).

    python3 bench/plots.py FILE DIR     draws the PNGs of FILE into DIR

What it reads:
- "two_cpus": {"<job>/<peer>": {"latency_ms": [...], ...}}: per-frame
  latency (from write start) of each job at 60 fps real time, everything
  pinned on 2 CPUs; drawn as one CDF per job, encoder beside ffmpeg;
- "runs": {"<job>/<peer>/<mode>": [run, ...]} with "cpu_per_frame_kept_ms",
  "frames_kept" and "written" in each run (mode "max": input as fast as
  taken, "rt": 60 fps); drawn as bars of the median CPU per frame kept, each
  with the frames kept of those written: the encoder's take keeps what its
  pacing lets through, ffmpeg's every frame, so CPU per frame written would
  set unequal work side by side;
- "quality", when present: a list of points {"peer", "ssim", and "bitrate_kbps"
  or "preset"} (a "job" or "label" names the series further); SSIM against the
  bit rate, or against the preset when no point has a bit rate.
- "jobs": {"<job>": "<label>"} for the titles.
A peer is "encoder" (its frames through the pipe), "encoder-shm" (through
the shared frame pool) or "ffmpeg".
"""
import json
import os
import statistics
import sys


def _pyplot():
    """matplotlib only to draw: what the pictures show is worked out without it."""
    import matplotlib
    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as pyplot
    return pyplot


PEER_STYLE = {"encoder": {"color": "#1f77b4", "label": "zorvane-encoder, pipe"},
              "encoder-shm": {"color": "#2ca02c", "label": "zorvane-encoder, shared memory"},
              "ffmpeg": {"color": "#d62728", "label": "ffmpeg"}}
PRESET_ORDER = ["ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"]


def _label(data, job):
    return data.get("jobs", {}).get(job, job)


def _cdf(axes, values, **style):
    ordered = sorted(values)
    count = len(ordered)
    axes.step(ordered, [(index + 1) / count for index in range(count)], where="post", **style)


def latency_cdf(data, directory):
    groups = {}
    for key, figures in data.get("two_cpus", {}).items():
        job, _, peer = key.partition("/")
        if figures.get("latency_ms"):
            groups.setdefault(job, {})[peer] = figures
    if not groups:
        return None
    jobs = list(groups)
    pyplot = _pyplot()
    figure, axes_row = pyplot.subplots(1, len(jobs), figsize=(5 * len(jobs), 4), squeeze=False)
    for axes, job in zip(axes_row[0], jobs):
        for peer, figures in sorted(groups[job].items()):
            values = figures["latency_ms"]
            style = PEER_STYLE.get(peer, {"label": peer})
            text = f"{style['label']} (p50 {statistics.median(values):.1f} ms, {len(values)} frames"
            if figures.get("late_writes"):
                # Frames written late waited behind a backlog: not keeping up.
                text += f"; {figures['late_writes']} writes late"
            _cdf(axes, values, color=style.get("color"), label=text + ")")
        axes.set_title(_label(data, job))
        axes.set_xlabel("latency, frame write start to frame out (ms)")
        axes.set_ylabel("share of frames")
        axes.set_ylim(0, 1.02)
        axes.set_xlim(left=0)
        axes.grid(True, alpha=0.3)
        axes.legend(loc="lower right", fontsize="small")
    figure.suptitle("Latency at 60 fps real time, on 2 CPUs")
    figure.tight_layout()
    path = os.path.join(directory, "latency_cdf_2cpus.png")
    figure.savefig(path, dpi=100)
    pyplot.close(figure)
    return path


def cpu_bars(data):
    """The CPU picture's bars: (jobs, [{"peer", "mode", "heights", "kept"}]), a height per job (the median
    CPU per frame kept, ms, or None) and its frames kept of those written ("17/90", medians, or None)."""
    figures = {}
    for key, runs in data.get("runs", {}).items():
        job, peer, mode = (key.split("/") + ["", ""])[:3]
        runs = [run for run in runs if isinstance(run.get("cpu_per_frame_kept_ms"), (int, float))]
        if runs:
            kept = statistics.median(run["frames_kept"] for run in runs)
            written = statistics.median(run["written"] for run in runs)
            figures[(job, peer, mode)] = (statistics.median(run["cpu_per_frame_kept_ms"] for run in runs),
                                          f"{kept:.0f}/{written:.0f}")
    jobs = list(dict.fromkeys(job for job, _, _ in figures))
    bars = []
    for peer in PEER_STYLE:
        for mode in ("max", "rt"):
            if any((job, peer, mode) in figures for job in jobs):
                found = [figures.get((job, peer, mode), (None, None)) for job in jobs]
                bars.append({"peer": peer, "mode": mode, "heights": [height for height, _ in found],
                             "kept": [kept for _, kept in found]})
    return jobs, bars


def cpu_per_frame(data, directory):
    jobs, bars = cpu_bars(data)
    if not bars:
        return None
    pyplot = _pyplot()
    figure, axes = pyplot.subplots(figsize=(9, 5))
    width = 0.8 / max(1, len(bars))
    for index, bar in enumerate(bars):
        xs = [position + (index - (len(bars) - 1) / 2) * width for position in range(len(jobs))]
        heights = [height or 0 for height in bar["heights"]]
        style = PEER_STYLE.get(bar["peer"], {"label": bar["peer"]})
        what = "as fast as possible" if bar["mode"] == "max" else "60 fps real time"
        axes.bar(xs, heights, width, color=style.get("color"), alpha=1.0 if bar["mode"] == "max" else 0.55,
                 label=f"{style['label']}, {what}")
        for x, height, kept in zip(xs, heights, bar["kept"]):
            if height:
                axes.annotate(f"{height:.1f}\n{kept}", (x, height), ha="center", va="bottom", fontsize="x-small")
    axes.set_xticks(range(len(jobs)), [_label(data, job) for job in jobs])
    axes.set_ylabel("CPU per frame kept (ms, all threads)")
    axes.margins(y=0.15)  # room for the labels over the tallest bar
    cores = data.get("machine", {}).get("cpus")
    axes.set_title("CPU per frame kept" + (f", {cores} CPUs" if cores else "")
                   + "\nover each bar: ms, and frames kept / written (the stream's frames out, or the take's)",
                   fontsize="medium")
    axes.grid(True, axis="y", alpha=0.3)
    axes.legend(fontsize="small", loc="upper left")  # over the stream's bars, the shortest
    figure.tight_layout()
    path = os.path.join(directory, "cpu_per_frame.png")
    figure.savefig(path, dpi=100)
    pyplot.close(figure)
    return path


def quality(data, directory):
    points = [point for point in data.get("quality") or [] if isinstance(point, dict)
              and isinstance(point.get("ssim"), (int, float))]
    if not points:
        return None
    by_rate = any(isinstance(point.get("bitrate_kbps"), (int, float)) for point in points)
    series = {}
    for point in points:
        name = point.get("peer", "?")
        if point.get("job") or point.get("label"):
            name += ", " + str(point.get("label") or _label(data, point["job"]))
        series.setdefault(name, []).append(point)
    pyplot = _pyplot()
    figure, axes = pyplot.subplots(figsize=(7, 4.5))
    for name, members in sorted(series.items()):
        peer = name.split(",")[0]
        style = PEER_STYLE.get(peer, {})
        if by_rate:
            members = sorted((p for p in members if isinstance(p.get("bitrate_kbps"), (int, float))),
                             key=lambda p: p["bitrate_kbps"])
            xs = [p["bitrate_kbps"] for p in members]
        else:
            members = sorted(members, key=lambda p: PRESET_ORDER.index(p["preset"])
                             if p.get("preset") in PRESET_ORDER else len(PRESET_ORDER))
            xs = [str(p.get("preset", "?")) for p in members]
        axes.plot(xs, [p["ssim"] for p in members], marker="o", color=style.get("color"), label=name)
    axes.set_xlabel("bit rate (kbit/s)" if by_rate else "x264 preset")
    axes.set_ylabel("SSIM")
    axes.set_title("Quality against " + ("bit rate" if by_rate else "preset"))
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize="small")
    figure.tight_layout()
    path = os.path.join(directory, "quality_ssim.png")
    figure.savefig(path, dpi=100)
    pyplot.close(figure)
    return path


def draw(data, directory):
    """Every plot the data has figures for; returns the paths written."""
    os.makedirs(directory, exist_ok=True)
    return [path for path in (latency_cdf(data, directory), cpu_per_frame(data, directory),
                              quality(data, directory)) if path]


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: plots.py FILE DIR")
    with open(sys.argv[1], encoding="utf-8") as file:
        data = json.load(file)
    paths = draw(data, sys.argv[2])
    print("plots: " + (", ".join(paths) if paths else "none (no figures in the file)"))


if __name__ == "__main__":
    main()
