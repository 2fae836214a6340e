#!/usr/bin/env python3
"""The manual pages the build made with help2man, read as man shows them.

The pages come from each program's --help at build time, so they cannot be
older than the program; what is checked is what generation alone does not
promise: every option of the help is on the page (help2man drops what it
cannot parse), the hand-written sections are there, and man renders the page
without a warning (what lintian also asks).
"""

import os
import re
import subprocess
import sys
import unittest

BIN = os.environ["ZORVANE_BIN_DIR"]
MAN = os.environ["ZORVANE_MAN_DIR"]
VERSION = os.environ["ZORVANE_VERSION"]

# What each page must hold besides its options.
PAGES = {
    "zorvane-encoder": ["ENVIRONMENT", "FILES", "EXIT STATUS", "SEE ALSO"],
    "zorvane-feed": ["ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO"],
    "zorvane-view": ["ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO"],
    "zorvane-recover": ["EXIT STATUS", "SEE ALSO"],
}


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=60, **options)


def render(page, width):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH=str(width), MAN_KEEP_FORMATTING="")
    # As lintian runs it: warnings on, output thrown away.
    checked = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page], env=env)
    text = run(["man", "-E", "ascii", "-l", page], env=dict(env, MANPAGER="cat", PAGER="cat"))
    return checked, re.sub(r".\x08", "", text.stdout)


class ManualPages(unittest.TestCase):
    def test_each_page_holds_its_programs_options_and_sections(self):
        for program, sections in PAGES.items():
            with self.subTest(program=program):
                page = os.path.join(MAN, program + ".1")
                self.assertTrue(os.path.isfile(page), page)
                checked, text = render(page, 400)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                self.assertEqual(checked.stderr, "", "man warns about the page")

                help_text = run([os.path.join(BIN, program), "--help"])
                self.assertEqual(help_text.returncode, 0, help_text.stderr)
                options = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", help_text.stdout))
                self.assertIn("--version", options)
                headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.MULTILINE)
                # Each option has its entry in OPTIONS, not just a mention elsewhere.
                listed = re.search(r"^OPTIONS\n(.*?)^[A-Z][A-Z ]+$", text, re.MULTILINE | re.DOTALL).group(1)
                entries = set(re.findall(r"^ {7}(?:-\w,)?(--[a-z][a-z0-9-]*)", listed, re.MULTILINE))
                self.assertEqual(options - entries, set(), "options of --help without an entry on the page")
                for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"] + sections:
                    self.assertIn(section, headings)
                name = re.search(r"^NAME\n\s+(.*)$", text, re.MULTILINE).group(1)
                self.assertTrue(name.startswith(program + " - "), name)
                with open(page, encoding="utf-8") as source:
                    title = source.read().split(".TH ", 1)[1].splitlines()[0]
                self.assertIn(f"{program} {VERSION}", title)

    def test_the_synopsis_holds_the_whole_usage(self):
        # help2man takes only the "Usage:" line and "or:" lines for the
        # synopsis; any other line of the usage lands in DESCRIPTION.
        for program in PAGES:
            with self.subTest(program=program):
                _, text = render(os.path.join(MAN, program + ".1"), 400)
                synopsis = re.search(r"^SYNOPSIS\n(.*?)^DESCRIPTION\n", text, re.MULTILINE | re.DOTALL).group(1)
                description = re.search(r"^DESCRIPTION\n(.*?)^[A-Z][A-Z ]+$", text, re.MULTILINE | re.DOTALL).group(1)
                help_text = run([os.path.join(BIN, program), "--help"]).stdout
                usage = re.search(r"^Usage:.*?(?=^$|\Z)", help_text, re.MULTILINE | re.DOTALL).group(0)
                forms = [line for line in usage.splitlines() if line.strip()]
                self.assertEqual(len(synopsis.strip().splitlines()), len(forms), synopsis)
                for word in re.findall(r"\S+", usage.replace("Usage:", "").replace("or:", "")):
                    self.assertIn(word, synopsis)
                self.assertNotRegex(description.lstrip(), r"^[\[-]", "a usage line under DESCRIPTION")

    def test_every_variable_the_encoder_reads_is_documented(self):
        # Named in the sources as a string: what getenv or the options read.
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        names = set()
        for folder, _, files in os.walk(os.path.join(source, "src")):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(folder, name), encoding="utf-8") as file:
                        names |= set(re.findall(r'"(ZORV_[A-Z0-9_]+)"', file.read()))
        self.assertIn("ZORV_VIDEO_TOKEN", names)
        _, text = render(os.path.join(MAN, "zorvane-encoder.1"), 400)
        environment = re.search(r"^ENVIRONMENT\n(.*?)^[A-Z][A-Z ]+$", text, re.MULTILINE | re.DOTALL).group(1)
        with open(os.path.join(source, "docs", "protocol.md"), encoding="utf-8") as file:
            protocol = file.read()
        for name in sorted(names):
            with self.subTest(variable=name):
                self.assertIn(name, environment)
                self.assertIn(f"`{name}`", protocol)

    def test_what_the_old_hand_written_pages_got_wrong(self):
        _, view = render(os.path.join(MAN, "zorvane-view.1"), 400)
        for option in ("--serve", "--events", "--output"):
            self.assertIn(option, view)
        self.assertIn("FILE.mkv", view)  # saving with arrival times
        self.assertNotRegex(view, r"--port PORT[^\n]*\n?[^\n]*Required")
        _, recover = render(os.path.join(MAN, "zorvane-recover.1"), 400)
        self.assertIn("consumes the staging file", recover)
        self.assertIn("never replaces an existing file", recover)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
