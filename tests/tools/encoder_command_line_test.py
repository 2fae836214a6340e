#!/usr/bin/env python3
"""zorvane-encoder --help and --version, through the built binary.

Alone, each prints text and exits 0 without a token, reading nothing; beside
any other argument they are unknown options again, and the encoder answers
with its fixed configuration error, as a parent's command line always has.
"""

import os
import re
import subprocess
import sys
import unittest

ENCODER = os.environ["ZORVANE_ENCODER"]
VERSION = os.environ["ZORVANE_VERSION"]
CONFIGURATION_ERROR = '{"type":"error","message":"invalid helper configuration"}\n'
TOKEN = "commandline_0123456789"


def run(arguments, token=None):
    env = {key: value for key, value in os.environ.items() if not key.startswith("ZORV_")}
    if token:
        env["ZORV_VIDEO_TOKEN"] = token
    # Standard input stays open (a pipe nobody writes): an answer must not wait for it.
    process = subprocess.Popen([ENCODER, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, text=True)
    try:
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, out, err


class EncoderCommandLine(unittest.TestCase):
    def test_help_and_version_alone_print_text_and_exit_0(self):
        for token in (None, TOKEN):
            with self.subTest(token=bool(token)):
                status, out, err = run(["--version"], token)
                self.assertEqual((status, err), (0, ""))
                self.assertRegex(out, rf"^zorvane-encoder {re.escape(VERSION)}( \([^)]+\))?\n$")

                status, out, err = run(["--help"], token)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith("Usage: zorvane-encoder "), out)
                for name in ("--host", "--port", "--preview-width", "--preview-height", "--help", "--version"):
                    self.assertIn(name, out)
                self.assertNotIn('"type"', out)

    def test_beside_other_arguments_they_are_refused_as_before(self):
        for arguments in (["--help", "--port", "0"], ["--port", "0", "--version"], ["--port", "--help"],
                          ["--version", "--help"], ["-h"], ["--HELP"]):
            with self.subTest(arguments=arguments):
                self.assertEqual(run(arguments, TOKEN), (1, CONFIGURATION_ERROR, ""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
