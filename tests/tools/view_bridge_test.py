#!/usr/bin/env python3
"""The browser bridge of zorvane-view (--serve) as a hostile local process
meets it: without the run's key nothing is served, connections are capped,
an oversize WebSocket message ends its session, and running out of
descriptors does not spin a core.

The viewer's encoder here is a stand-in on loopback that takes the hello and
then sends nothing: the bridge is what is under test, not the stream.
"""

import base64
import os
import re
import resource
import secrets
import socket
import struct
import subprocess
import threading
import time
import unittest

VIEW = os.environ["ZORVANE_VIEW"]
# Bounds for a loaded two-core machine; a healthy run needs far less.
START_TIMEOUT = 30
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class QuietEncoder:
    """A stream port that takes each connection's hello and holds it open."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.hellos = []
        self.connections = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            connection.settimeout(START_TIMEOUT)
            try:
                self.hellos.append(connection.recv(4096))
            except OSError:
                pass

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


class Bridge:
    """zorvane-view --serve 0 on the quiet encoder; `limit` lowers its
    descriptor limit from its start."""

    def __init__(self, test, limit=None):
        self.encoder = QuietEncoder()
        test.addCleanup(self.encoder.close)
        environment = dict(os.environ, ZORV_VIDEO_TOKEN=secrets.token_hex(16))

        def lower_limit():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.process = subprocess.Popen([VIEW, "--serve", "0", "--port", str(self.encoder.port)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=environment, preexec_fn=lower_limit)
        test.addCleanup(self.stop)
        line = self.process.stderr.readline().decode()
        found = re.search(r"live preview at (http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]+))$", line.strip())
        test.assertIsNotNone(found, line)
        self.url, self.port, self.key = found.group(1), int(found.group(2)), found.group(3)
        threading.Thread(target=self.process.stderr.read, daemon=True).start()
        deadline = time.monotonic() + START_TIMEOUT
        while not self.encoder.hellos and time.monotonic() < deadline:
            time.sleep(0.05)
        test.assertTrue(self.encoder.hellos, "the viewer never said hello to its encoder")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()

    def status_field(self, name):
        with open(f"/proc/{self.process.pid}/status", encoding="ascii") as file:
            for line in file:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise KeyError(name)

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat", encoding="ascii") as file:
            fields = file.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def request(self, target, headers=None, connection=None):
        """The status of one request (None when closed unanswered) and the
        socket, left open."""
        own = f"127.0.0.1:{self.port}"
        fields = {"Host": own, "Origin": f"http://{own}", "Connection": "close"}
        fields.update(headers or {})
        connection = connection or self.connect()
        text = f"GET {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n"
        try:
            connection.sendall(text.encode())
            head = read_head(connection)
        except OSError:
            head = b""
        status = int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else None
        return status, connection

    def open_websocket(self, key=None):
        """A WebSocket on /stream as the page opens it; None when refused."""
        status, connection = self.request(f"/stream?key={key or self.key}", {
            "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": base64.b64encode(secrets.token_bytes(16)).decode()})
        if status != 101:
            connection.close()
            return None
        return connection


def read_head(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(4096)
        if not chunk:
            break
        head += chunk
    return head


def closed_by_peer(connection, timeout):
    """Whether the other side closed within `timeout` s (anything it sent
    before is read and let go)."""
    connection.settimeout(timeout)
    try:
        while connection.recv(65536):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


def client_frame(opcode, length):
    """The head of a masked client frame of `length` payload bytes."""
    if length < 126:
        head = struct.pack(">BB", 0x80 | opcode, 0x80 | length)
    elif length < 1 << 16:
        head = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, length)
    return head + secrets.token_bytes(4)


def close_code(connection, timeout):
    """The code of the close frame the server sends, skipping its other
    messages; None when the connection ended without one."""
    connection.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        while len(data) >= 2:
            opcode, length = data[0] & 0x0F, data[1] & 0x7F
            at = 2
            if length == 126:
                if len(data) < 4:
                    break
                length, at = struct.unpack_from(">H", data, 2)[0], 4
            elif length == 127:
                if len(data) < 10:
                    break
                length, at = struct.unpack_from(">Q", data, 2)[0], 10
            if len(data) < at + length:
                break
            if opcode == 0x8:
                return struct.unpack_from(">H", data, at)[0] if length >= 2 else None
            data = data[at + length:]
        try:
            chunk = connection.recv(65536)
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return None


class TheKey(unittest.TestCase):
    def test_every_request_needs_the_key_whatever_its_host_and_origin_say(self):
        bridge = Bridge(self)
        wrong = secrets.token_hex(32)
        # target, what the bridge answers
        cases = [
            ("/", 403), ("/index.html", 403), ("/preview.js", 403), ("/status", 403),
            (f"/?key={wrong}", 403), (f"/?key={bridge.key[:-1]}", 403), (f"/?token={bridge.key}", 403),
            (f"/?key={bridge.key}", 200), (f"/preview.js?key={bridge.key}", 200),
            (f"/status?key={bridge.key}", 200),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                # Host and Origin as the real page sends them: forged here.
                status, connection = bridge.request(target)
                connection.close()
                self.assertEqual(status, expected)
        for key, opens in [(wrong, False), (bridge.key, True)]:
            with self.subTest(websocket_key=key[:8]):
                websocket = bridge.open_websocket(key)
                self.assertEqual(websocket is not None, opens)
                if websocket:
                    websocket.close()

    def test_the_page_passes_the_key_on(self):
        bridge = Bridge(self)
        connection = bridge.connect()
        connection.sendall(f"GET /?key={bridge.key} HTTP/1.1\r\nHost: 127.0.0.1:{bridge.port}\r\n"
                           "Connection: close\r\n\r\n".encode())
        page = b""
        while chunk := connection.recv(65536):
            page += chunk
        connection.close()
        self.assertIn(f'src="preview.js?key={bridge.key}"'.encode(), page)
        self.assertIn(b"Referrer-Policy: no-referrer", page)


class HostLines(unittest.TestCase):
    def test_a_request_with_more_than_one_host_is_refused_as_malformed(self):
        bridge = Bridge(self)
        own = f"127.0.0.1:{bridge.port}"
        # the Host lines, what the bridge answers
        cases = [
            ([own], 200),
            ([f"localhost:{bridge.port}"], 200),
            (["attacker.example"], 403),
            ([], 403),
            # Which of two counts is for each reader to guess: none does.
            ([own, "attacker.example"], 400),
            (["attacker.example", own], 400),
            ([own, own], 400),
        ]
        for hosts, expected in cases:
            with self.subTest(hosts=hosts):
                connection = bridge.connect()
                text = (f"GET /status?key={bridge.key} HTTP/1.1\r\n" + "".join(f"Host: {h}\r\n" for h in hosts)
                        + "Connection: close\r\n\r\n")
                connection.sendall(text.encode())
                head = read_head(connection)
                connection.close()
                self.assertTrue(head.startswith(b"HTTP/1.1 "), head)
                self.assertEqual(int(head.split()[1]), expected, head)


class Limits(unittest.TestCase):
    CAP = 8

    def test_connections_are_capped_and_the_oldest_silent_one_makes_room(self):
        bridge = Bridge(self)
        silent = [bridge.connect() for _ in range(3 * self.CAP)]
        time.sleep(1)  # for the bridge to take them all in
        still_open = [connection for connection in silent if not closed_by_peer(connection, 0.2)]
        self.assertLessEqual(len(still_open), self.CAP)
        # The newest stay; a page that comes now is served all the same.
        self.assertTrue(all(connection in silent[-self.CAP:] for connection in still_open))
        status, connection = bridge.request(f"/?key={bridge.key}")
        self.assertEqual(status, 200)
        for connection in silent + [connection]:
            connection.close()

        # Pages watching are never pushed out; past the cap a newcomer is.
        watching = [bridge.open_websocket() for _ in range(self.CAP)]
        self.assertTrue(all(watching), "a page within the cap was refused")
        status, extra = bridge.request(f"/?key={bridge.key}")
        extra.close()
        self.assertIsNone(status)
        self.assertFalse(any(closed_by_peer(websocket, 0.5) for websocket in watching))
        for websocket in watching:
            websocket.close()

    def test_an_oversize_message_ends_its_session_and_memory_stays_bounded(self):
        bridge = Bridge(self)
        resident_before = bridge.status_field("VmRSS")
        message = 15 << 20
        codes = []
        for _ in range(5):  # rounds of a full house of sessions
            sessions = [bridge.open_websocket() for _ in range(self.CAP)]
            self.assertTrue(all(sessions))

            def send(websocket):
                try:
                    websocket.sendall(client_frame(0x2, message))
                    chunk = bytes(1 << 20)
                    for _ in range(message >> 20):
                        websocket.sendall(chunk)
                except OSError:
                    pass  # closed under us: what should happen
            senders = [threading.Thread(target=send, args=(websocket,)) for websocket in sessions]
            for sender in senders:
                sender.start()
            codes += [close_code(websocket, 30) for websocket in sessions]
            for sender in senders:
                sender.join(60)
            for websocket in sessions:
                websocket.close()
        self.assertEqual(set(codes), {1009}, codes)
        grown = bridge.status_field("VmRSS") - resident_before
        # 40 sessions of 15 MB, each held, would be 600 MB.
        self.assertLess(grown, 32 << 10, f"resident set grew by {grown} kB")

    # A sanitizer checks memory through a pipe of its own: with no
    # descriptor left it reports a fault that is not there.
    @unittest.skipIf(os.environ.get("ZORVANE_SANITIZE"), "sanitizers need descriptors of their own")
    def test_accept_out_of_descriptors_waits_instead_of_spinning(self):
        probe = Bridge(self)
        needed = probe.descriptors()
        probe.stop()
        # Room for two connections, then accept fails for want of descriptors.
        bridge = Bridge(self, limit=needed + 2)
        held = [bridge.connect() for _ in range(6)]
        time.sleep(0.5)
        before, started = bridge.cpu_seconds(), time.monotonic()
        time.sleep(3)
        used, wall = bridge.cpu_seconds() - before, time.monotonic() - started
        # Spinning on accept takes a whole core: about `wall` seconds.
        self.assertLess(used, wall / 4, f"{used:.2f} s of CPU in {wall:.2f} s waiting for descriptors")
        # Once descriptors are free again, the bridge serves again.
        for connection in held:
            connection.close()
        deadline = time.monotonic() + START_TIMEOUT
        status = None
        while time.monotonic() < deadline and status != 200:
            status, connection = bridge.request(f"/status?key={bridge.key}")
            connection.close()
            if status != 200:
                time.sleep(0.2)
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
