#!/usr/bin/env python3
"""zorvane-encoder's command line and environment, through the built binary.

--help and --version alone print text and exit 0 without a token, reading
nothing; beside any other argument they are unknown options again. A
configuration the encoder refuses gets its fixed line on standard output,
byte for byte as a parent has always read it, status 1, and one line on
standard error for a person: the option or variable at fault and what it
accepts, never the token.
"""

import fcntl
import os
import re
import subprocess
import sys
import unittest

ENCODER = os.environ["ZORVANE_ENCODER"]
VERSION = os.environ["ZORVANE_VERSION"]
CONFIGURATION_ERROR = '{"type":"error","message":"invalid helper configuration"}\n'
TOKEN = "commandline_0123456789"


SLOT_BYTES = 8294400


def run(arguments, token=None, environment=None, pass_fds=()):
    env = {key: value for key, value in os.environ.items() if not key.startswith("ZORV_")}
    if token is not None:
        env["ZORV_VIDEO_TOKEN"] = token
    env.update(environment or {})
    # Standard input stays open (a pipe nobody writes): an answer must not wait for it.
    process = subprocess.Popen([ENCODER, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, text=True, errors="replace", pass_fds=pass_fds)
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
                status, out, err = run(arguments, TOKEN)
                self.assertEqual((status, out), (1, CONFIGURATION_ERROR))
                self.assertRegex(err, r"^zorvane-encoder: [^\n]+\n$")

    def assert_refused_with(self, result, expected, secret=None):
        status, out, err = result
        # The parent's line is what it always was; the person's is one line of its own.
        self.assertEqual((status, out), (1, CONFIGURATION_ERROR))
        self.assertRegex(err, r"^zorvane-encoder: [^\n]+\n$")
        for words in expected:
            self.assertIn(words, err)
        if secret:
            self.assertNotIn(secret, err)
            self.assertNotIn(secret[:8], err)

    def test_a_refusal_names_what_is_wrong_and_what_it_accepts(self):
        port = "a whole number from 0 to 65535"
        width = "an even whole number from 2 to 640"
        height = "an even whole number from 2 to 360"
        rule = "16 to 128 of A-Z a-z 0-9 _ -"
        fd = "a descriptor number from 3 to 2147483647"
        options = "the options are --host, --port, --preview-width, --preview-height, --frame-pool-fd and --release-fd"
        cases = [
            # (arguments, token, more environment, what the line must say)
            ([], None, {}, ["ZORV_VIDEO_TOKEN is not set", rule]),
            ([], "", {}, ["ZORV_VIDEO_TOKEN is empty", rule]),
            (["--port", "70000"], TOKEN, {}, [f"--port must be {port}, not 70000"]),
            (["--port", "-1"], TOKEN, {}, [f"--port must be {port}, not -1"]),
            (["--port", " 80"], TOKEN, {}, [f'--port must be {port}, not " 80"']),
            (["--port", ""], TOKEN, {}, [f"--port must be {port}, not empty"]),
            (["--port", "8\t0\x1b"], TOKEN, {}, [f'--port must be {port}, not "8\\x090\\x1b"']),
            (["--port"], TOKEN, {}, ["--port needs a value"]),
            (["--port", "0", "--host"], TOKEN, {}, ["--host needs a value"]),
            (["-h"], TOKEN, {}, ["unknown option -h", options, "--help alone"]),
            (["--bogus"], TOKEN, {}, ["unknown option --bogus", options]),
            (["--bogus", "1"], TOKEN, {}, ["unknown option --bogus", options]),
            (["--help", "--port", "0"], TOKEN, {}, ["--help is understood only as the one argument"]),
            (["--port", "0", "--version"], TOKEN, {}, ["--version is understood only as the one argument"]),
            (["--host", ""], TOKEN, {}, ["--host must be 1 to 253 bytes long, not empty"]),
            (["--host", "h" * 254], TOKEN, {}, ["--host must be 1 to 253 bytes long, not 254"]),
            (["--preview-width", "641"], TOKEN, {}, [f"--preview-width must be {width}, not 641"]),
            (["--preview-width", "639"], TOKEN, {}, [f"--preview-width must be {width}, not 639"]),
            (["--preview-height", "64O"], TOKEN, {}, [f"--preview-height must be {height}, not 64O"]),
            # The bound that is out of range is blamed on what set it.
            ([], TOKEN, {"ZORV_PREVIEW_WIDTH": "320", "ZORV_PREVIEW_HEIGHT": "362"},
             [f"ZORV_PREVIEW_HEIGHT must be {height}, not 362"]),
            (["--preview-height", "362"], TOKEN, {"ZORV_PREVIEW_WIDTH": "320", "ZORV_PREVIEW_HEIGHT": "180"},
             [f"--preview-height must be {height}, not 362"]),
            ([], TOKEN, {"ZORV_PREVIEW_WIDTH": "320px", "ZORV_PREVIEW_HEIGHT": "180"},
             [f"ZORV_PREVIEW_WIDTH must be {width}, not 320px"]),
            (["--preview-width", "320", "--preview-height", "180"], TOKEN, {"ZORV_PREVIEW_HEIGHT": "180"},
             ["ZORV_PREVIEW_HEIGHT is set without ZORV_PREVIEW_WIDTH"]),
            (["--frame-pool-fd", "3"], TOKEN, {}, ["--frame-pool-fd is given without --release-fd"]),
            (["--release-fd", "4"], TOKEN, {}, ["--release-fd is given without --frame-pool-fd"]),
            (["--frame-pool-fd", "2", "--release-fd", "4"], TOKEN, {}, [f"--frame-pool-fd must be {fd}, not 2"]),
            (["--frame-pool-fd", "5", "--release-fd", "5"], TOKEN, {}, ["two different descriptors, not both 5"]),
        ]
        for arguments, token, environment, expected in cases:
            with self.subTest(arguments=arguments, token=token, environment=environment):
                self.assert_refused_with(run(arguments, token, environment), expected)

    def test_a_refused_token_is_described_never_shown(self):
        rule = "16 to 128 of A-Z a-z 0-9 _ -"
        for token, expected in [("Short_Secret_15", ["not 15 bytes long"]),
                                ("Long_Secret_" + "x" * 117, ["not 129 bytes long"]),
                                ("Secret.Value_0123", ["its byte 7 of 17 is outside that set"]),
                                ("Secret Value_0123", ["its byte 7 of 17 is outside that set"]),
                                ("Secret_Valu\u00e9_0123", ["its byte 12 of 18 is outside that set"])]:
            with self.subTest(token=token):
                self.assert_refused_with(run([], token), ["ZORV_VIDEO_TOKEN", rule] + expected, secret=token)

    def test_a_refused_frame_pool_says_which_descriptor_and_why(self):
        def memfd(size, seals=fcntl.F_SEAL_SHRINK):
            fd = os.memfd_create("pool", os.MFD_ALLOW_SEALING)
            os.ftruncate(fd, size)
            if seals:
                fcntl.fcntl(fd, fcntl.F_ADD_SEALS, seals)
            return fd

        opened = []
        try:
            pool, counters = memfd(SLOT_BYTES), memfd(8)
            unsealed, small, tiny = memfd(SLOT_BYTES, seals=0), memfd(4096), memfd(4)
            write_sealed = memfd(8, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_WRITE)
            duplicate = os.dup(pool)
            plain_read, plain_write = os.pipe()
            opened += [pool, counters, unsealed, small, tiny, write_sealed, duplicate, plain_read, plain_write]
            closed = max(opened) + 10
            cases = [
                (pool, closed, [f"--release-fd {closed} is not open in the encoder"]),
                (plain_read, counters, [f"--frame-pool-fd {plain_read} is not a memfd"]),
                (unsealed, counters, [f"--frame-pool-fd {unsealed} is a memfd without the seal against shrinking"]),
                (small, counters, [f"--frame-pool-fd {small} must hold 1 to 64 whole slots of {SLOT_BYTES} bytes, "
                                   "not 4096 bytes"]),
                (pool, tiny, [f"--release-fd {tiny} must hold 8 bytes for each of the pool's 1 slots, not 4 bytes"]),
                (pool, write_sealed, [f"--release-fd {write_sealed} writable"]),
                (pool, duplicate, [f"--frame-pool-fd {pool} and --release-fd {duplicate} are one file"]),
            ]
            for pool_fd, release_fd, expected in cases:
                with self.subTest(pool=pool_fd, release=release_fd, expected=expected):
                    passed = tuple(fd for fd in (pool_fd, release_fd) if fd != closed)
                    self.assert_refused_with(
                        run(["--frame-pool-fd", str(pool_fd), "--release-fd", str(release_fd)], TOKEN,
                            pass_fds=passed), expected)
        finally:
            for fd in opened:
                os.close(fd)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
