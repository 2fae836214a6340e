#!/usr/bin/env python3
"""The live preview in a real browser.

Starts the encoder under zorvane-feed with its test pattern and a take, the
viewer's bridge on the feed's event lines, and Debian's headless Chromium on
the page, driven through the DevTools protocol over a pipe. Passes when the
page decoded at least 60 frames with no decoder error, the frame counter
burned into the drawn picture goes up, the figures shown are numbers, and
neither the page nor its figures hold the token.

    preview_browser_test.py --bin BUILD/bin [--artifacts DIR]
"""
import argparse
import json
import os
import secrets
import shutil
import string
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Failure, launch_chromium, run_test  # noqa: E402

# Bounds for a loaded two-core machine; a healthy run needs a few seconds.
PAGE_TIMEOUT = 120
FRAMES_NEEDED = 60
COUNTER_CELLS = 20  # 16 bits of the counter, then a 4-bit check


def drain(stream, lines):
    for line in iter(stream.readline, b""):
        lines.append(line.decode(errors="replace"))


def check_bits(value):
    return ((value >> 12) + ((value >> 8) & 0xF) + ((value >> 4) & 0xF) + (value & 0xF) + 5) & 0xF


def counter_from_cells(lumas):
    """The test pattern's counter from the mean luma of each strip cell."""
    if not lumas or len(lumas) != COUNTER_CELLS:
        return None
    bits = 0
    for luma in lumas:
        bits = (bits << 1) | (1 if luma >= 128 else 0)
    value = bits >> 4
    return value if (bits & 0xF) == check_bits(value) else None


# The middle half of each cell of the strip across the top eighth of the
# canvas, as the pattern's own reader samples it.
READ_CELLS = """(() => {
  const canvas = document.getElementById("picture");
  const width = canvas.width, height = canvas.height, strip = Math.max(1, Math.floor(height / 8));
  const pixels = canvas.getContext("2d").getImageData(0, 0, width, strip).data;
  const cells = [];
  for (let cell = 0; cell < %d; ++cell) {
    const x0 = Math.floor(cell * width / %d), x1 = Math.floor((cell + 1) * width / %d);
    const qx = Math.floor((x1 - x0) / 4), qy = Math.floor(strip / 4);
    let sum = 0, count = 0;
    for (let y = qy; y < strip - qy; ++y) {
      for (let x = x0 + qx; x < x1 - qx; ++x) {
        const at = (y * width + x) * 4;
        sum += 0.299 * pixels[at] + 0.587 * pixels[at + 1] + 0.114 * pixels[at + 2];
        ++count;
      }
    }
    cells.push(count ? sum / count : 0);
  }
  return cells;
})()""" % (COUNTER_CELLS, COUNTER_CELLS, COUNTER_CELLS)

FIGURE_IDS = ["fps", "bitrate", "encode_ms", "ack_rtt_ms", "clients", "sessions", "decoded", "errors", "resyncs",
              "dropped_raw"]
READ_FIGURES = "(() => { const out = {}; for (const id of %s) out[id] = document.getElementById(id).textContent;" \
               " out.take = document.getElementById('take').textContent; return out; })()" % json.dumps(FIGURE_IDS)


def is_number(text):
    try:
        float(text)
        return True
    except (TypeError, ValueError):
        return False


def wait_for(what, probe, timeout=PAGE_TIMEOUT, interval=0.25):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last[0]:
            return last[1]
        time.sleep(interval)
    raise Failure(f"{what} within {timeout} s; last seen: {last[1] if last else None}")


def run(args, work):
    token = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))
    env = dict(os.environ, ZORV_VIDEO_TOKEN=token)
    feed_log = open(os.path.join(work, "feed.log"), "wb")
    processes = []
    view_lines = []
    try:
        feed = subprocess.Popen(
            [os.path.join(args.bin, "zorvane-feed"), "--size", "1280x720", "--fps", "30", "--seconds", "120",
             "--record", os.path.join(work, "take.mp4"), "--record-at", "1", "--record-for", "3"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=feed_log, env=env)
        processes.append(feed)
        view = subprocess.Popen(
            [os.path.join(args.bin, "zorvane-view"), "--serve", "0", "--events", "-",
             "--output", os.path.join(work, "stream.mkv")],
            stdin=feed.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        feed.stdout.close()  # the viewer holds it now
        processes.append(view)
        threading.Thread(target=drain, args=(view.stderr, view_lines), daemon=True).start()

        def served():
            for line in view_lines:
                if "live preview at " in line:
                    return True, line.split("live preview at ", 1)[1].strip()
            if view.poll() is not None:
                raise Failure(f"the viewer exited with {view.returncode}: {''.join(view_lines)}")
            return False, None
        url = wait_for("the viewer to serve", served, timeout=60)
        host = url.split("//", 1)[1].rstrip("/")
        if not host.startswith("127.0.0.1:"):
            raise Failure(f"the preview is not on loopback: {url}")

        # Another name for the same address (DNS rebinding) is refused.
        request = urllib.request.Request(url, headers={"Host": "rebound.example:" + host.split(":")[1]})
        try:
            urllib.request.urlopen(request, timeout=10)
            raise Failure("a request naming another host was served")
        except urllib.error.HTTPError as refused:
            if refused.code != 403:
                raise Failure(f"a request naming another host got {refused.code}, not 403")

        tools, browser = launch_chromium(work)
        processes.append(browser)
        target = tools.call("Target.createTarget", {"url": url}, timeout=60)["targetId"]
        session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

        def decoded_enough():
            state = tools.evaluate(session, "window.zorvanePreview ? JSON.stringify(window.zorvanePreview) : ''")
            state = json.loads(state) if state else {}
            if state.get("errors"):
                raise Failure(f"decoder error on the page: {state.get('lastError')}")
            return state.get("decoded", 0) >= FRAMES_NEEDED, state
        state = wait_for(f"{FRAMES_NEEDED} decoded frames", decoded_enough)
        print(f"page decoded {state['decoded']} frames of {state['received']} received, no decoder error")

        first = wait_for("a counter in the picture",
                         lambda: ((value := counter_from_cells(tools.evaluate(session, READ_CELLS))) is not None, value))
        time.sleep(1.0)
        later = wait_for("a counter in the picture",
                         lambda: ((value := counter_from_cells(tools.evaluate(session, READ_CELLS))) is not None, value))
        print(f"counter in the drawn picture: {first}, a second later {later}")
        if not later > first:
            raise Failure(f"the counter in the picture did not go up: {first} then {later}")

        def figures_are_numbers():
            figures = tools.evaluate(session, READ_FIGURES)
            numeric = all(is_number(figures[key]) for key in FIGURE_IDS)
            take_shown = figures["take"].split(",")[0] in ("starting", "recording", "finishing", "saved")
            return numeric and take_shown, figures
        figures = wait_for("numbers in every figure and the take's state", figures_are_numbers)
        print(f"figures shown: {figures}")
        if float(figures["sessions"]) < 1 or float(figures["clients"]) < 1:
            raise Failure(f"the figures do not count this page and the bridge: {figures}")
        if float(figures["errors"]) != 0:
            raise Failure(f"the page counted decoder errors: {figures}")

        page_text = tools.evaluate(session, "document.documentElement.outerHTML + "
                                            "JSON.stringify(window.zorvanePreview.figures)")
        if token in page_text:
            raise Failure("the token reached the browser")

        shot = tools.call("Page.captureScreenshot", {"format": "png"}, session)
        import base64
        for directory in filter(None, [work, args.artifacts]):
            os.makedirs(directory, exist_ok=True)
            with open(os.path.join(directory, "preview.png"), "wb") as file:
                file.write(base64.b64decode(shot["data"]))
        print("screenshot:", os.path.join(args.artifacts or work, "preview.png"))
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
        for process in reversed(processes):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        feed_log.close()
    summary = [line for line in view_lines if "frames=" in line]
    print("viewer:", summary[-1].strip() if summary else "".join(view_lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--artifacts")
    args = parser.parse_args()
    return run_test(run, args, "zorvane-preview-", ("feed.log", "chromium.log"))


if __name__ == "__main__":
    sys.exit(main())
