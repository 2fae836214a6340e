#!/usr/bin/env python3
"""Takes in a row against the built encoder, and what they leave behind.

  soak.py ENCODER [--cycles 100] [--failures 36]

Runs, on one encoder process: CYCLES takes started and stopped (a few frames
each), then FAILURES takes that fail (each destination already exists), and
prints the process's open descriptors and resident memory before, between
and after. Then one take on a single CPU (taskset -c 0), probed with
ffprobe. Exits 1 when the descriptors grew or a take did not end as meant."""
import argparse, json, os, struct, subprocess, sys, tempfile, threading, time, uuid

TOKEN = "0123456789abcdef"


class Encoder:
    def __init__(self, command):
        env = {"ZORV_VIDEO_TOKEN": TOKEN, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.lines, self.cv = [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda e: e.get("type") == "ready")

    def _read(self):
        for raw in self.process.stdout:
            with self.cv:
                self.lines.append(json.loads(raw))
                self.cv.notify_all()

    def wait(self, match, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i, event in enumerate(self.lines):
                    if match(event):
                        del self.lines[: i + 1]
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no matching event")
                self.cv.wait(left)

    def command(self, obj):
        data = json.dumps(obj).encode()
        self.process.stdin.write(struct.pack(">IHHQ", len(data), 0, 0, 0) + data)
        self.process.stdin.flush()

    def frame(self, width, height, frame_id, pixels):
        self.process.stdin.write(struct.pack(">IHHQ", len(pixels), width, height, frame_id) + pixels)
        self.process.stdin.flush()

    def final(self, take_id):
        return self.wait(lambda e: e.get("type") == "recording" and e.get("id") == take_id
                         and e.get("state") in ("saved", "failed"))

    def usage(self):
        pid = self.process.pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
        return fds, rss


def take(encoder, directory, frame_id, frames, exists=False):
    take_id = str(uuid.uuid4())
    path = os.path.join(directory, take_id + ".mp4")
    if exists:
        open(path, "w").close()
    encoder.command({"type": "record_start", "id": take_id, "path": path, "resolution": "640x360", "target_fps": 30})
    pixels = bytes([frame_id % 251]) * (640 * 360 * 4)
    for _ in range(frames):
        frame_id += 1
        encoder.frame(640, 360, frame_id, pixels)
        time.sleep(0.035)
    encoder.command({"type": "record_stop", "id": take_id})
    status = encoder.final(take_id)
    return status, frame_id, path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("encoder")
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--failures", type=int, default=36)
    args = parser.parse_args()
    ok = True
    with tempfile.TemporaryDirectory() as directory:
        encoder = Encoder([args.encoder])
        frame_id = 0
        # One take first, so that lazily made things (a session, pools) exist.
        status, frame_id, _ = take(encoder, directory, frame_id, 4)
        before = encoder.usage()
        saved = 0
        quarters = []
        for cycle in range(args.cycles):
            status, frame_id, path = take(encoder, directory, frame_id, 3)
            saved += status["state"] == "saved"
            if os.path.exists(path):
                os.unlink(path)
            if (cycle + 1) % max(1, args.cycles // 4) == 0:
                quarters.append(encoder.usage()[1])
        between = encoder.usage()
        print("RSS after each quarter of the storm (kB):", " ".join(map(str, quarters)))
        failed = 0
        for _ in range(args.failures):
            status, frame_id, path = take(encoder, directory, frame_id, 2, exists=True)
            failed += status["state"] == "failed"
            os.unlink(path)
        after = encoder.usage()
        encoder.process.stdin.close()
        encoder.process.wait(10)
        print(f"start/stop storm: {saved}/{args.cycles} saved; descriptors {before[0]} -> {between[0]}, "
              f"RSS {before[1]} -> {between[1]} kB")
        print(f"failing takes: {failed}/{args.failures} failed; descriptors {between[0]} -> {after[0]}, "
              f"RSS {between[1]} -> {after[1]} kB")
        ok &= saved == args.cycles and failed == args.failures and after[0] <= before[0] and between[0] <= before[0]

        cpu = str(sorted(os.sched_getaffinity(0))[0])
        single = Encoder(["taskset", "-c", cpu, args.encoder])
        status, _, path = take(single, directory, 0, 60)
        single.process.stdin.close()
        single.process.wait(10)
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames,codec_name", "-of", "json", status.get("path", path)],
                               capture_output=True, text=True)
        streams = json.loads(probe.stdout or "{}").get("streams", [])
        # The movie's own time base (-enc_time_base -1): paced frames are not
        # evenly spaced, and rescaled to a frame rate they would collide.
        decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", status.get("path", path),
                                  "-enc_time_base", "-1", "-f", "null", "-"],
                                 capture_output=True, text=True).stderr.strip()
        plays = status["state"] == "saved" and streams and int(streams[0]["nb_read_frames"]) == status["frames"] and not decoded
        print(f"one CPU ({cpu}): {status['state']}, {status['frames']} frames, dropped {status['dropped']}, "
              f"ffprobe reads {streams[0]['nb_read_frames'] if streams else 0}, decode errors: {decoded or 'none'}")
        ok &= bool(plays)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
