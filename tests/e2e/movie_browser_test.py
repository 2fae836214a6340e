#!/usr/bin/env python3
"""Takes in a real browser: Debian's headless Chromium plays a finished take
to its end and seeks in it, and plays the staging file of a take whose
encoder was killed, as it is on disk. Both come from a test page served on
127.0.0.1 by a server that answers byte ranges, as a browser asks for video.

    movie_browser_test.py --bin BUILD/bin
"""
import argparse
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Failure, launch_chromium, run_test  # noqa: E402

# Bounds for a loaded two-core machine; a healthy run needs seconds.
PLAY_TIMEOUT = 120
TOKEN = "movie-browser-test-token"

PAGE = """<!doctype html><meta charset="utf-8"><title>take</title>
<video id="v" muted playsinline preload="auto"></video>
<script>
const report = window.report = {events: []};
const video = document.getElementById("v");
const note = (name) => report.events.push([name, video.currentTime]);
for (const name of ["loadedmetadata", "playing", "seeked", "ended"]) video.addEventListener(name, () => note(name));
video.addEventListener("error", () => { report.error = video.error ? video.error.code + " " + video.error.message : "?"; });
video.addEventListener("loadedmetadata", () => { report.duration = video.duration; video.play(); });
video.addEventListener("ended", () => {
  if (report.ended !== undefined) { report.replayed = video.currentTime; return; }
  report.ended = video.currentTime;
  if (report.seekTo === undefined) return;
  // Back to the middle, and on from there to the end again: the pictures
  // after the seek must decode.
  video.addEventListener("seeked", () => { report.seeked = video.currentTime; video.play(); }, {once: true});
  video.currentTime = report.seekTo;
});
const params = new URLSearchParams(location.search);
if (params.has("seek")) report.seekTo = Number(params.get("seek"));
video.src = params.get("file");
</script>
"""


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """The page and the movie files of one directory, with byte ranges."""

    directory = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        if name in ("", "index.html"):
            body = PAGE.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        # Only plain names of this directory.
        if not re.fullmatch(r"[A-Za-z0-9_.-]+", name) or not os.path.isfile(os.path.join(self.directory, name)):
            self.send_error(404)
            return
        path = os.path.join(self.directory, name)
        size = os.path.getsize(path)
        start, end = 0, size - 1
        ranged = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        if ranged and (ranged.group(1) or ranged.group(2)):
            if ranged.group(1):
                start = int(ranged.group(1))
                end = min(int(ranged.group(2)), size - 1) if ranged.group(2) else size - 1
            else:
                start = max(size - int(ranged.group(2)), 0)
            if start > end:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        else:
            self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        with open(path, "rb") as file:
            file.seek(start)
            left = end - start + 1
            while left > 0:
                chunk = file.read(min(left, 1 << 16))
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    return  # the browser had what it wanted
                left -= len(chunk)


def wait_for(what, probe, timeout=PLAY_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        done, value = probe()
        if done:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}: {value}")
        time.sleep(0.2)


def ffprobe_duration(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json",
                           "file:" + path], capture_output=True, text=True, timeout=120)
    return float(json.loads(done.stdout)["format"]["duration"])


def record(bin_dir, work, name, seconds, kill_after=None):
    """A take by the reference parent; with `kill_after`, the encoder under it
    is killed that many seconds in and the staging file's path is returned."""
    env = dict(os.environ, ZORV_VIDEO_TOKEN=TOKEN)
    destination = os.path.join(work, name)
    feed = subprocess.Popen(
        [os.path.join(bin_dir, "zorvane-feed"), "--size", "1280x720", "--fps", "30", "--seconds", str(seconds + 2),
         "--record", destination, "--record-at", "0.5", "--record-for", str(seconds)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    lines = []
    threading.Thread(target=lambda: lines.extend(feed.stdout), daemon=True).start()
    try:
        if kill_after is None:
            if feed.wait(timeout=120) != 0:
                raise Failure(f"zorvane-feed exited with {feed.returncode}")
            if not os.path.exists(destination):
                raise Failure(f"the take was not saved: {b''.join(lines)[-2000:]!r}")
            return destination
        time.sleep(0.5 + kill_after)
        children = open(f"/proc/{feed.pid}/task/{feed.pid}/children").read().split()
        if len(children) != 1:
            raise Failure(f"expected the encoder as the feed's one child, found {children}")
        os.kill(int(children[0]), 9)
        feed.wait(timeout=60)
        staged = [entry for entry in os.listdir(work) if entry.startswith(name + ".") and entry.endswith(".partial")]
        if len(staged) != 1:
            raise Failure(f"the killed take left {os.listdir(work)}")
        return os.path.join(work, staged[0])
    finally:
        if feed.poll() is None:
            feed.kill()
            feed.wait()


def play(tools, base, name, seek_to=None):
    url = f"{base}/?file=/{name}" + (f"&seek={seek_to}" if seek_to is not None else "")
    target = tools.call("Target.createTarget", {"url": url}, timeout=60)["targetId"]
    session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

    def finished():
        report = json.loads(tools.evaluate(session, "JSON.stringify(window.report || {})") or "{}")
        if report.get("error"):
            raise Failure(f"{name}: the video element failed: {report['error']}")
        done = "ended" in report and (seek_to is None or "replayed" in report)
        return done, report
    report = wait_for(f"{name} to play", finished)
    tools.call("Target.closeTarget", {"targetId": target})
    return report


def run(args, work):
    finished = record(args.bin, work, "take.mp4", 3)
    staging = record(args.bin, work, "killed.mp4", 5, kill_after=2.5)
    # The staging name holds the take's id; give the server a plain name.
    shutil.copyfile(staging, os.path.join(work, "staged.mp4"))

    RangeHandler.directory = work
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    tools, browser = launch_chromium(work)
    try:
        expected = ffprobe_duration(finished)
        report = play(tools, base, "take.mp4", seek_to=round(expected / 2, 3))
        print(f"finished take: {report}")
        if abs(report["duration"] - expected) > 0.05:
            raise Failure(f"the browser sees {report['duration']} s, ffprobe {expected} s")
        if report["ended"] < expected - 0.1:
            raise Failure(f"playback ended at {report['ended']} s of {expected} s")
        if abs(report["seeked"] - expected / 2) > 0.05:
            raise Failure(f"the seek to {expected / 2} s landed at {report['seeked']} s")
        if report["replayed"] < expected - 0.1:
            raise Failure(f"playback from the seek ended at {report['replayed']} s of {expected} s")

        staged = ffprobe_duration(os.path.join(work, "staged.mp4"))
        report = play(tools, base, "staged.mp4")
        print(f"killed take's staging file: {report}")
        if staged < 1.0:
            raise Failure(f"the staging file holds only {staged} s")
        if report["ended"] < staged - 0.1:
            raise Failure(f"the staging file played to {report['ended']} s of {staged} s")
    finally:
        server.shutdown()
        browser.terminate()
        try:
            browser.wait(timeout=20)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    return run_test(run, args, "zorvane-movie-browser-", ("chromium.log",))


if __name__ == "__main__":
    sys.exit(main())
