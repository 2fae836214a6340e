#!/usr/bin/env python3
"""`pip install ./clients/python` into a fresh venv, offline, and use it there."""

import os
import subprocess
import sys
import tempfile
import unittest

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ENCODER = os.environ["ZORVANE_ENCODER"]
PYTHON = os.environ.get("ZORVANE_PYTHON", sys.executable)


class VenvInstall(unittest.TestCase):
    def test_installs_without_the_network_and_drives_the_encoder(self):
        with tempfile.TemporaryDirectory(prefix="zorvane-venv-") as scratch:
            venv = os.path.join(scratch, "venv")
            subprocess.run([PYTHON, "-m", "venv", venv], check=True, timeout=120)
            pip = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--no-index", PACKAGE],
                                 capture_output=True, text=True, timeout=300, cwd=scratch)
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            # From elsewhere, so that only the installed copy can be imported.
            script = ("import sys, zorvane\n"
                      "assert zorvane.__file__.startswith(sys.prefix), zorvane.__file__\n"
                      "with zorvane.Encoder(sys.argv[1]) as encoder:\n"
                      "    print(encoder.port)\n")
            run = subprocess.run([os.path.join(venv, "bin", "python"), "-c", script, ENCODER],
                                 capture_output=True, text=True, timeout=60, cwd=scratch)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertTrue(1 <= int(run.stdout) <= 65535)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
