#!/usr/bin/env python3
"""`pip install ./clients/python` into a fresh venv, offline, and the
client's tests run there against the installed copy."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "..")
ENCODER = os.path.abspath(os.environ["ZORVANE_ENCODER"])
PYTHON = os.environ.get("ZORVANE_PYTHON", sys.executable)


class VenvInstall(unittest.TestCase):
    def test_installs_without_the_network_and_passes_its_tests_there(self):
        with tempfile.TemporaryDirectory(prefix="zorvane-venv-") as scratch:
            venv = os.path.join(scratch, "venv")
            subprocess.run([PYTHON, "-m", "venv", venv], check=True, timeout=120)
            python = os.path.join(venv, "bin", "python")
            # No index, and a proxy that answers nothing: any fetch fails.
            offline = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                           https_proxy="http://127.0.0.1:9", http_proxy="http://127.0.0.1:9")
            pip = subprocess.run([python, "-m", "pip", "install", PACKAGE], capture_output=True, text=True,
                                 timeout=300, cwd=scratch, env=offline)
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            # From elsewhere, so that only the installed copy can be imported.
            where = subprocess.run([python, "-c", "import zorvane, importlib.resources as r, importlib.metadata as m;"
                                    "print(zorvane.__file__); print(r.files('zorvane').joinpath('py.typed').is_file());"
                                    "print(m.version('zorvane') == zorvane.__version__)"],
                                   capture_output=True, text=True, timeout=60, cwd=scratch)
            self.assertEqual(where.returncode, 0, where.stderr)
            location, typed, versioned = where.stdout.split()
            self.assertTrue(location.startswith(venv), location)
            self.assertEqual((typed, versioned), ("True", "True"))
            tests = subprocess.run([python, os.path.join(HERE, "test_client.py")], capture_output=True, text=True,
                                   timeout=600, cwd=scratch,
                                   env=dict(os.environ, ZORVANE_ENCODER=ENCODER, ZORVANE_CLIENT_INSTALLED="1"))
            self.assertEqual(tests.returncode, 0, tests.stdout + tests.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
