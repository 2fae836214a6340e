#!/usr/bin/env python3
"""Installs the build into a scratch prefix and uses it from there only.

The installed feeder starts the installed encoder beside it (its default),
records a take, and ffprobe judges the movie; the man pages and the
documentation must be where man and a reader look for them.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["ZORVANE_BUILD_DIR"]
TOKEN = "installtest_0123456789"


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **options)


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="zorvane-install-")
        cls.prefix = os.path.join(cls.scratch.name, "prefix")
        result = run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_programs_and_their_pages_are_installed(self):
        for program in ("zorvane-encoder", "zorvane-feed", "zorvane-view", "zorvane-recover"):
            with self.subTest(program=program):
                self.assertTrue(os.access(self.path("bin", program), os.X_OK))
                page = self.path("share", "man", "man1", program + ".1")
                rendered = run(["man", "-l", "-P", "cat", page], env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(rendered.returncode, 0, rendered.stderr)
                self.assertIn(program, rendered.stdout)
                with open(page, encoding="utf-8") as text:
                    self.assertNotIn("@PROJECT_VERSION@", text.read())

    def test_documentation_is_installed(self):
        doc = self.path("share", "doc", "zorvane-encoder")
        self.assertTrue(os.path.isfile(os.path.join(doc, "README.md")))
        if os.path.isdir(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "schema")):
            self.assertTrue(os.path.isfile(os.path.join(doc, "protocol.md")))
            schemas = os.listdir(os.path.join(doc, "schema"))
            self.assertTrue(schemas)
            for name in schemas:
                with open(os.path.join(doc, "schema", name), encoding="utf-8") as file:
                    json.load(file)

    def test_installed_encoder_records_a_take(self):
        movie = os.path.join(self.scratch.name, "take.mp4")
        env = dict(os.environ, ZORV_VIDEO_TOKEN=TOKEN)
        # Nothing of the build tree on the way: run from elsewhere, with a
        # PATH that does not lead back to it.
        env["PATH"] = "/usr/bin:/bin"
        feed = run([self.path("bin", "zorvane-feed"), "--size", "640x360", "--fps", "30", "--seconds", "2.5",
                    "--record", movie, "--record-at", "0.2", "--record-for", "1.5",
                    "--resolution", "640x360", "--record-fps", "30"],
                   env=env, cwd=self.scratch.name)
        self.assertEqual(feed.returncode, 0, feed.stderr)
        events = [json.loads(line) for line in feed.stdout.splitlines() if line.strip()]
        self.assertTrue(any(event.get("type") == "ready" for event in events))
        saved = [e for e in events if e.get("type") == "recording" and e.get("state") == "saved"]
        self.assertTrue(saved, feed.stdout)
        self.assertEqual(saved[0]["path"], movie)

        probe = run(["ffprobe", "-v", "error", "-of", "json", "-count_frames", "-show_streams",
                     "-show_format", "file:" + movie])
        self.assertEqual(probe.returncode, 0, probe.stderr)
        info = json.loads(probe.stdout)
        stream = info["streams"][0]
        self.assertEqual((stream["codec_name"], stream["width"], stream["height"]), ("h264", 640, 360))
        # What the take said it holds, whatever a loaded machine let through.
        self.assertGreater(saved[0]["frames"], 0)
        self.assertEqual(int(stream["nb_read_frames"]), saved[0]["frames"])
        self.assertAlmostEqual(float(info["format"]["duration"]), saved[0]["duration"], delta=0.001)
        self.assertAlmostEqual(saved[0]["duration"], 1.5, delta=0.2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
