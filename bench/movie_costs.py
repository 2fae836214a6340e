"""What the crash-safe movie writer costs, from zorvane-movie-bench: the
write of each fragment on the take's queue and the fdatasync beside it, and
the finish of an hour-long take (216,000 synthetic samples) next to the two
seconds a shutdown waits."""

import json
import os
import subprocess

SHUTDOWN_FALLBACK_MS = 2000.0


def movie_costs(build_dir, directory):
    """Runs the bench in `directory` (on the disk takes go to) and prints its
    lines; returns the figures, or None when it could not run."""
    tool = os.path.join(build_dir, "bin", "zorvane-movie-bench")
    if not os.path.exists(tool):
        print("movie writer: zorvane-movie-bench is not built")
        return None
    done = subprocess.run([tool, directory, "216000"], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        print(f"movie writer: zorvane-movie-bench failed: {done.stderr.strip()}")
        return None
    figures = json.loads(done.stdout)
    write = figures["fragment_write_ms"]
    sync = figures["fragment_sync_ms"]
    print(f"movie writer: fragment write on the take's queue p50 {write['p50']:.2f} ms p99 {write['p99']:.2f} ms "
          f"over {figures['fragments']} fragments")
    print(f"movie writer: fdatasync of a half-second fragment (750 kB) beside it p50 {sync['p50']:.2f} ms "
          f"p99 {sync['p99']:.2f} ms")
    print(f"movie writer: finishing a one-hour take ({figures['samples']} samples) took "
          f"{figures['finish_ms']:.1f} ms, {100 * figures['finish_ms'] / SHUTDOWN_FALLBACK_MS:.1f} % of the "
          f"{SHUTDOWN_FALLBACK_MS / 1000:.0f} s shutdown fallback")
    return figures
