#!/usr/bin/env python3
"""The live preview in a real browser.

Starts the encoder under zorvane-feed with its test pattern and a take, the
viewer's bridge on the feed's event lines (passed on by this test, which
keeps them), and Debian's headless Chromium on the page, driven through the
DevTools protocol over a pipe. Passes when the page decoded at least 60
frames with no decoder error, the frame counter burned into the drawn
picture goes up, the figures shown agree with the encoder's events (the
take's id and destination among them, in a folder whose name holds markup,
shown as text), the layout holds at a phone's width and a laptop's (a
screenshot of each) with the state said whole, and after the stream ends
the stream's figures say so, in grey, while the saved take keeps its colour
and names where the movie is, after its folder got a name that is not
UTF-8 (a screenshot at each width). The viewer starts after the encoder
has counted frames nobody needed: the page's count of what the encoder
skipped leaves them out. Neither the page nor its figures may hold the
token.

    preview_browser_test.py --bin BUILD/bin [--artifacts DIR]
"""
import argparse
import base64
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
import urllib.parse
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

FIGURE_IDS = ["size", "fps", "bitrate", "encoded_frames", "take_state", "take_duration", "take_frames", "take_fps",
              "take_size", "take_dropped", "take_id", "take_path", "take_path_label", "clients", "sessions",
              "encode_ms", "ack_rtt_ms", "dropped_raw", "decoded", "errors", "resyncs"]
READ_FIGURES = "(() => { const out = {}; for (const id of %s) { const element = document.getElementById(id);" \
               " out[id] = element ? element.textContent : null; }" \
               " out.state = document.getElementById('state').textContent; return out; })()" % json.dumps(FIGURE_IDS)

# Where things are on the page: the canvas box, the picture drawn in it
# (kept to its aspect, so it fills the box one way), the figures' panel, how
# wide the page is, and the tallest figure value (a wrapped one is two lines).
READ_LAYOUT = """(() => {
  const box = (element) => { const r = element.getBoundingClientRect();
                              return {left: r.left, top: r.top, right: r.right, bottom: r.bottom,
                                      width: r.width, height: r.height}; };
  const canvas = document.getElementById("picture");
  const shown = box(canvas);
  const aspect = canvas.width / canvas.height;
  const drawnWidth = Math.min(shown.width, shown.height * aspect);
  const values = Array.from(document.querySelectorAll("aside dd"));
  const lineHeight = parseFloat(getComputedStyle(values[0]).lineHeight);
  return {viewport: innerWidth, scrollWidth: document.documentElement.scrollWidth, canvas: shown,
          drawn: {width: drawnWidth, height: drawnWidth / aspect}, aspect,
          panel: box(document.getElementById("figures")), lineHeight,
          tallestValue: Math.max(...values.map((value) => value.getBoundingClientRect().height)),
          valueColor: getComputedStyle(document.getElementById("encoded_frames")).color,
          takeColor: getComputedStyle(document.getElementById("take_state")).color,
          takeValueColor: getComputedStyle(document.getElementById("take_frames")).color,
          pathColor: getComputedStyle(document.getElementById("take_path")).color,
          headings: Object.fromEntries(["encoded_frames", "decoded", "dropped_raw"].map((id) =>
              [id, document.getElementById(id).closest("section").querySelector("h2").textContent])),
          markup: document.querySelectorAll("#figures img").length,
          clipped: Array.from(document.querySelectorAll("#figures dt, #figures dd, #figures .file span"))
              .filter((element) => { const r = element.getBoundingClientRect();
                                     return r.width && (r.left < -0.5 || r.right > innerWidth + 0.5); })
              .map((element) => element.textContent).slice(0, 4),
          unitsShown: Array.from(document.querySelectorAll("aside .unit")).filter((unit) => !unit.hidden).length,
          product: document.querySelector(".product").textContent};
})()"""

# The state, said whole: no part of it clipped, inside the window. Tried
# with each of the page's own longest texts, then the one it had.
READ_STATE_FITS = """((texts) => {
  const pill = document.getElementById("state");
  const header = pill.parentElement;
  const fits = () => pill.scrollWidth <= pill.clientWidth + 1 && pill.getBoundingClientRect().right <= innerWidth &&
                     header.scrollWidth <= header.clientWidth + 1;
  const before = [pill.textContent, pill.className];
  const cut = [];
  for (const text of [before[0], ...texts]) {
    setState(text, before[1]);
    if (!fits()) cut.push([text, pill.scrollWidth, pill.clientWidth]);
  }
  setState(before[0], before[1]);
  return cut;
})(%s)""" % json.dumps(["connected, waiting for a keyframe", "ended · the encoder closed the stream",
                        "ended · the viewer closed the connection", "ended · the viewer's --frames were reached"])

# Phone first (a common phone's CSS width), then a laptop's.
VIEWPORTS = [("phone", 390, 844, True), ("desktop", 1280, 800, False)]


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


class EventTee:
    """Passes the feed's event lines on to the viewer once it is attached
    (those before it first), keeping each with the time it came: what the
    page shows is judged against them."""

    def __init__(self, source):
        self.events = []
        self.lines = []
        self.sink = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, args=(source,), daemon=True)
        self.thread.start()

    def attach(self, sink):
        with self.lock:
            self.sink = sink
            for line in self.lines:
                self.forward(line)

    def forward(self, line):
        try:
            self.sink.write(line)
            self.sink.flush()
        except (BrokenPipeError, ValueError):
            pass

    def run(self, source):
        for line in iter(source.readline, b""):
            try:
                event = json.loads(line)
            except ValueError:
                event = None
            with self.lock:
                if isinstance(event, dict):
                    self.events.append((time.monotonic(), event))
                self.lines.append(line)
                if self.sink:
                    self.forward(line)
        with self.lock:
            if self.sink:
                try:
                    self.sink.close()
                except BrokenPipeError:
                    pass

    def of_type(self, kind):
        with self.lock:
            return [(at, event) for at, event in self.events if event.get("type") == kind]


def stats_rate(tee, seconds=3.0):
    """Stream frames a second by the encoder's own count, over the stats
    lines of the last `seconds`."""
    stats = tee.of_type("stats")
    if len(stats) < 2:
        return None
    last_at, last = stats[-1]
    first_at, first = next(((at, event) for at, event in stats if at >= last_at - seconds), stats[0])
    if last_at - first_at < 1.5:
        return None
    return (last["encoded_frames"] - first["encoded_frames"]) / (last_at - first_at)


def shown_path(path):
    """A status's path as a person should see it: as it is when it begins
    with "/", else percent-decoded; bytes that are not UTF-8 and control
    characters as \\xNN."""
    raw = path.encode() if path.startswith("/") else urllib.parse.unquote_to_bytes(path)
    shown, at = "", 0
    while at < len(raw):
        for length in (1, 2, 3, 4):
            try:
                character = raw[at:at + length].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(character) == 1 and ord(character) >= 0x20 and ord(character) != 0x7f:
                shown += character
                at += length
                break
        else:
            shown += f"\\x{raw[at]:02x}"
            at += 1
    return shown


def check_figures(figures, tee, width, height, unneeded):
    """The figures on the page against the encoder's events; a list of what
    disagrees. `unneeded`: the encoder's dropped_raw before the viewer
    started, frames nobody needed, which the page leaves out of what it
    shows skipped."""
    problems = []
    stats = [event for _, event in tee.of_type("stats")]
    recent = stats[-4:]
    diagnostic = [event for event in stats if "preview_width" in event]
    if diagnostic and figures["size"] != f"{diagnostic[-1]['preview_width']} × {diagnostic[-1]['preview_height']}":
        problems.append(f"size {figures['size']!r}, the encoder says {diagnostic[-1]['preview_width']} x "
                        f"{diagnostic[-1]['preview_height']}")
    if figures["size"] != f"{width} × {height}":
        problems.append(f"size {figures['size']!r}, not the stream's {width} x {height}")
    if figures["clients"] not in {str(event["clients"]) for event in recent}:
        problems.append(f"clients {figures['clients']!r}, the encoder's last: {[e['clients'] for e in recent]}")
    shown = int(figures["encoded_frames"]) if figures["encoded_frames"].isdigit() else None
    if shown not in {event["encoded_frames"] for event in recent}:
        problems.append(f"encoded {figures['encoded_frames']!r}, the encoder's last: "
                        f"{[e['encoded_frames'] for e in recent]}")
    latest_dropped = max(event["dropped_raw"] for event in recent) if recent else 0
    if not figures["dropped_raw"].isdigit() or int(figures["dropped_raw"]) > latest_dropped - unneeded:
        problems.append(f"encoder skipped {figures['dropped_raw']!r}, but it had {unneeded} of its "
                        f"{latest_dropped} frames dropped before any client watched")
    rate = stats_rate(tee)
    if rate and not (is_number(figures["fps"]) and abs(float(figures["fps"]) - rate) <= max(6.0, rate * 0.35)):
        problems.append(f"rate {figures['fps']!r} fps, the encoder's count gives {rate:.1f}")
    takes = [event for _, event in tee.of_type("recording")][-4:]
    if takes:
        if figures["take_state"] not in {event["state"] for event in takes}:
            problems.append(f"take {figures['take_state']!r}, its statuses: {[e['state'] for e in takes]}")
        if figures["take_frames"] not in {str(event["frames"]) for event in takes}:
            problems.append(f"take frames {figures['take_frames']!r}, its statuses: {[e['frames'] for e in takes]}")
        if figures["take_duration"] not in {f"{event['duration']:.1f}" for event in takes}:
            problems.append(f"take length {figures['take_duration']!r}, its statuses: "
                            f"{[e['duration'] for e in takes]}")
        if figures["take_id"] not in {event["id"] for event in takes}:
            problems.append(f"take id {figures['take_id']!r}, its statuses: {[e['id'] for e in takes]}")
        if figures["take_path"] not in {shown_path(event["path"]) for event in takes}:
            problems.append(f"take file {figures['take_path']!r}, its statuses: {[e['path'] for e in takes]}")
    return problems


def check_layout(layout, name, phone):
    problems = []
    if not layout["product"].startswith("Zorvane"):
        problems.append(f"no product name: {layout['product']!r}")
    if layout["scrollWidth"] > layout["viewport"]:
        problems.append(f"wider than the window: {layout['scrollWidth']} px in {layout['viewport']}")
    if layout["tallestValue"] > 1.6 * layout["lineHeight"]:
        problems.append(f"a figure wraps: {layout['tallestValue']} px tall, lines of {layout['lineHeight']}")
    if layout["clipped"]:
        problems.append(f"figures reach out of the window: {layout['clipped']}")
    if layout["markup"]:
        problems.append("the take's path became markup on the page")
    # The encoder's own count and this page's stand under headings that say so.
    headings = layout["headings"]
    if "Encoder" not in headings["encoded_frames"] or "This page" not in headings["decoded"]:
        problems.append(f"whose count is whose is not said: {headings}")
    canvas, drawn, panel = layout["canvas"], layout["drawn"], layout["panel"]
    if phone:
        # Across the screen, the figures below it.
        if drawn["width"] < 0.9 * layout["viewport"] - 16:
            problems.append(f"the picture is {drawn['width']:.0f} px wide on a {layout['viewport']} px screen")
        if panel["top"] < canvas["bottom"]:
            problems.append("the figures are not below the picture")
    else:
        # Beside the figures, the picture takes the rest of the window one
        # way or the other.
        if panel["left"] < canvas["right"]:
            problems.append("the figures are not beside the picture")
        if drawn["width"] < 0.95 * canvas["width"] and drawn["height"] < 0.95 * canvas["height"]:
            problems.append(f"the picture fills its box neither way: {drawn} in {canvas}")
        if drawn["width"] < 0.6 * layout["viewport"] and drawn["height"] < 0.6 * 800:
            problems.append(f"the picture is small in the window: {drawn}")
    return [f"{name}: {problem}" for problem in problems]


def screenshot(tools, session, name, work, artifacts):
    # The whole page at the window's width: a phone's scrolls to its figures.
    size = tools.call("Page.getLayoutMetrics", {}, session)["cssContentSize"]
    clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
    shot = tools.call("Page.captureScreenshot", {"format": "png", "clip": clip, "captureBeyondViewport": True},
                      session)
    for directory in filter(None, [work, artifacts]):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, f"preview-{name}.png"), "wb") as file:
            file.write(base64.b64decode(shot["data"]))
    print("screenshot:", os.path.join(artifacts or work, f"preview-{name}.png"))


def run(args, work):
    token = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(32))
    env = dict(os.environ, ZORV_VIDEO_TOKEN=token)
    feed_log = open(os.path.join(work, "feed.log"), "wb")
    processes = []
    view_lines = []
    width, height = 640, 360  # the stream of a 1280 x 720 input, at the encoder's default largest size
    # Markup in the folder's name must reach the page as text.
    takes = os.path.join(work, "<img src=x onerror=alert(1)> & café")
    os.mkdir(takes)
    try:
        # A take that runs through the screenshots; the feed's end ends it.
        # It starts late enough for the encoder to count frames nobody needs
        # before the viewer connects.
        feed = subprocess.Popen(
            [os.path.join(args.bin, "zorvane-feed"), "--size", "1280x720", "--fps", "30", "--seconds", "240",
             "--record", os.path.join(takes, "take.mp4"), "--record-at", "3", "--record-for", "200"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=feed_log, env=env)
        processes.append(feed)
        tee = EventTee(feed.stdout)

        def unneeded_frames():
            stats = [event for _, event in tee.of_type("stats") if event["clients"] == 0]
            if feed.poll() is not None:
                raise Failure(f"the feed exited with {feed.returncode}")
            return bool(stats) and stats[-1]["dropped_raw"] >= 10, stats[-1]["dropped_raw"] if stats else None
        unneeded = wait_for("frames nobody needed, before any client", unneeded_frames, timeout=60)
        view = subprocess.Popen(
            [os.path.join(args.bin, "zorvane-view"), "--serve", "0", "--events", "-",
             "--output", os.path.join(work, "stream.mkv")],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        processes.append(view)
        tee.attach(view.stdin)
        threading.Thread(target=drain, args=(view.stderr, view_lines), daemon=True).start()

        def served():
            for line in view_lines:
                if "live preview at " in line:
                    return True, line.split("live preview at ", 1)[1].strip()
            if view.poll() is not None:
                raise Failure(f"the viewer exited with {view.returncode}: {''.join(view_lines)}")
            return False, None
        url = wait_for("the viewer to serve", served, timeout=60)
        host, query = url.split("//", 1)[1].split("/", 1)
        if not host.startswith("127.0.0.1:") or not query.startswith("?key="):
            raise Failure(f"the preview is not on loopback, or has no key: {url}")

        # Another name for the same address (DNS rebinding), and our own
        # address without the key, are refused.
        for headers, target in [({"Host": "rebound.example:" + host.split(":")[1]}, url),
                                ({}, f"http://{host}/")]:
            try:
                urllib.request.urlopen(urllib.request.Request(target, headers=headers), timeout=10)
                raise Failure(f"served: {target} {headers}")
            except urllib.error.HTTPError as refused:
                if refused.code != 403:
                    raise Failure(f"{target} {headers} got {refused.code}, not 403")

        tools, browser = launch_chromium(work, window="1280,800")
        processes.append(browser)
        target = tools.call("Target.createTarget", {"url": "about:blank"}, timeout=60)["targetId"]
        session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

        def viewport(view_width, view_height, mobile):
            tools.call("Emulation.setDeviceMetricsOverride", {"width": view_width, "height": view_height,
                                                              "deviceScaleFactor": 1, "mobile": mobile}, session)
        viewport(1280, 800, False)
        tools.call("Page.navigate", {"url": url}, session, timeout=60)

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

        for name, view_width, view_height, phone in VIEWPORTS:
            viewport(view_width, view_height, phone)

            # The page's figures move every second, the events' too: read
            # both until they agree, with the take recording.
            def figures_agree():
                figures = tools.evaluate(session, READ_FIGURES)
                problems = check_figures(figures, tee, width, height, unneeded)
                if figures["take_state"] != "recording":
                    problems.append(f"the take is {figures['take_state']!r}, not recording yet")
                return not problems, (figures, problems)
            figures, _ = wait_for(f"{name}: the figures to agree with the events", figures_agree)
            print(f"{name}: figures shown: {figures}")
            if float(figures["sessions"]) < 1 or float(figures["errors"]) != 0:
                raise Failure(f"{name}: the figures do not count this page, or count decoder errors: {figures}")
            layout = tools.evaluate(session, READ_LAYOUT)
            problems = check_layout(layout, name, phone)
            problems += [f"{name}: the state is cut: {cut}" for cut in tools.evaluate(session, READ_STATE_FITS)]
            if problems:
                raise Failure("; ".join(problems) + f" ({layout})")
            print(f"{name}: picture {layout['drawn']['width']:.0f} x {layout['drawn']['height']:.0f} px "
                  f"in a {layout['viewport']} px window")
            screenshot(tools, session, name, work, args.artifacts)

        page_text = tools.evaluate(session, "document.documentElement.outerHTML + "
                                            "JSON.stringify(window.zorvanePreview.figures)")
        if token in page_text:
            raise Failure("the token reached the browser")

        # The take's folder is renamed to a name that is not UTF-8: the saved
        # status then sends its path percent-encoded, and the page decodes it.
        moved = os.path.join(os.fsencode(work), b"<img src=y> & caf\xe9")
        os.rename(takes, moved)

        # The stream ends: the take is saved, and the stream's figures turn
        # grey and say so instead of showing the last rate and client count.
        units_live = tools.evaluate(session, READ_LAYOUT)["unitsShown"]
        feed.terminate()

        def ended():
            figures = tools.evaluate(session, READ_FIGURES)
            done = figures["state"].startswith("ended") and figures["take_state"] == "saved"
            return done, figures
        figures = wait_for("the page to show the end and the saved take", ended)
        print(f"ended: figures shown: {figures}")
        final = [event for _, event in tee.of_type("recording") if event["state"] == "saved"][-1]
        if figures["take_frames"] != str(final["frames"]) or figures["take_duration"] != f"{final['duration']:.1f}":
            raise Failure(f"the saved take shows {figures}, its status says {final}")
        if final["path"].startswith("/") or urllib.parse.unquote_to_bytes(final["path"]) != \
                os.path.join(moved, b"take.mp4"):
            raise Failure(f"the saved take is not in the renamed folder, percent-encoded: {final['path']!r}")
        where = (figures["take_path_label"], figures["take_path"])
        if where != ("saved at", shown_path(final["path"])) or not where[1].endswith("caf\\xe9/take.mp4"):
            raise Failure(f"the saved take's file shows as {where}, its status says {final['path']!r}")
        grey, green, text = "rgb(107, 112, 121)", "rgb(76, 195, 138)", "rgb(232, 233, 235)"
        for name, view_width, view_height, phone in VIEWPORTS:
            viewport(view_width, view_height, phone)
            layout = tools.evaluate(session, READ_LAYOUT)
            problems = check_layout(layout, name, phone)
            problems += [f"{name}: the state is cut: {cut}" for cut in tools.evaluate(session, READ_STATE_FITS)]
            # The units of what ended go with their numbers; the others stay.
            if layout["unitsShown"] != units_live - 2:
                problems.append(f"{units_live - layout['unitsShown']} units hidden after the end, not 2 (fps, kbit/s)")
            if [figures[key] for key in ("fps", "bitrate", "clients", "sessions")] != ["ended"] * 4:
                problems.append(f"figures of the live stream still shown after its end: {figures}")
            # What was last seen of the stream is grey; the saved take is as
            # true as ever.
            if layout["valueColor"] != grey:
                problems.append(f"the stream's figures are not grey after the end: {layout['valueColor']}")
            colours = (layout["takeColor"], layout["takeValueColor"], layout["pathColor"])
            if colours != (green, text, text):
                problems.append(f"the saved take is greyed after the end: {colours}")
            if problems:
                raise Failure("; ".join(f"ended, {problem}" for problem in problems) + f" ({layout})")
            screenshot(tools, session, "ended-" + name, work, args.artifacts)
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
