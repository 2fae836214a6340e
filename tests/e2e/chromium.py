"""Debian's headless Chromium, driven through the DevTools protocol over a
pipe, for the tests that need a real browser."""
import json
import os
import select
import shutil
import subprocess
import time


class Failure(Exception):
    pass


class DevTools:
    """The DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON
    messages, ours on the browser's fd 3, its own on fd 4."""

    def __init__(self, to_browser, from_browser):
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.pending = b""
        self.next_id = 0

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.pending:
                raw, self.pending = self.pending.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") != self.next_id:
                    continue  # an event, or a reply we no longer wait for
                if "error" in reply:
                    raise Failure(f"{method}: {reply['error']}")
                return reply.get("result", {})
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"{method}: no reply in {timeout} s")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise Failure("the browser closed the DevTools pipe")
                self.pending += chunk

    def evaluate(self, session, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
        if "exceptionDetails" in result:
            raise Failure(f"page script failed: {result['exceptionDetails']}")
        return result["result"].get("value")



def launch_chromium(work, window="1100,700"):
    """Starts headless Chromium with a fresh profile under `work`; returns the
    DevTools connection and the process (the caller ends it)."""
    chromium = shutil.which("chromium")
    if not chromium:
        raise Failure("chromium is not installed (scripts/setup installs it)")
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
             "--user-data-dir=" + os.path.join(work, "profile"), "--window-size=" + window]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    to_browser_read, to_browser = os.pipe()
    from_browser, from_browser_write = os.pipe()
    # The protocol wants the pipes as the browser's fds 3 and 4; the shell
    # only moves them there, the arguments stay arguments. Bash, as dash
    # takes no descriptor above 9 in a redirection.
    browser = subprocess.Popen(
        ["/bin/bash", "-c", f'exec "$0" "$@" 3<&{to_browser_read} 4>&{from_browser_write}', chromium, *flags,
         "about:blank"],
        pass_fds=(to_browser_read, from_browser_write), stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "chromium.log"), "wb"))
    os.close(to_browser_read)
    os.close(from_browser_write)
    tools = DevTools(to_browser, from_browser)
    return tools, browser


def run_test(run, args, prefix, logs=("chromium.log",)):
    """Runs `run(args, work)` in a scratch directory; on a Failure prints it
    with the last lines of each log in `logs`. The exit status."""
    import sys
    import tempfile
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        run(args, work)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        for name in logs:
            path = os.path.join(work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as file:
                    print(f"--- {name} (last lines)", *file.readlines()[-15:], sep="", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0
