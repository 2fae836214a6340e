#!/usr/bin/env python3
"""Builds the Debian package from the build tree and reads it with dpkg-deb.

Its Depends line must come from dpkg-shlibdeps (the libraries the binaries
link, with versions), and it must hold the programs, their pages and the
documentation under /usr.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["ZORVANE_BUILD_DIR"]


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="zorvane-package-")
        result = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                      "-B", cls.scratch.name], cwd=BUILD)
        if result.returncode != 0:
            raise AssertionError(f"cpack failed:\n{result.stdout}{result.stderr}")
        debs = [name for name in os.listdir(cls.scratch.name) if name.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb, found {debs}")
        cls.deb = os.path.join(cls.scratch.name, debs[0])

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def field(self, name):
        result = run(["dpkg-deb", "--field", self.deb, name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_depends_names_the_linked_libraries_with_versions(self):
        depends = [part.strip() for part in self.field("Depends").split(",")]
        names = {re.match(r"[a-z0-9.+-]+", part).group(0) for part in depends}
        for library in ("libc6", "libstdc++6"):
            self.assertIn(library, names)
        self.assertTrue(any(name.startswith("libx264-") for name in names), depends)
        self.assertTrue(any(name.startswith("libyuv") for name in names), depends)
        for part in depends:
            with self.subTest(dependency=part):
                self.assertRegex(part, r"^[a-z0-9.+-]+ \(>= [^)]+\)$")

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "zorvane-encoder")
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+$")
        self.assertEqual(self.field("Architecture"), run(["dpkg", "--print-architecture"]).stdout.strip())

    def test_contents(self):
        listing = run(["dpkg-deb", "--contents", self.deb])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        paths = {line.split()[-1].lstrip(".") for line in listing.stdout.splitlines()}
        for program in ("zorvane-encoder", "zorvane-feed", "zorvane-view"):
            self.assertIn(f"/usr/bin/{program}", paths)
            self.assertIn(f"/usr/share/man/man1/{program}.1", paths)
        self.assertIn("/usr/share/doc/zorvane-encoder/README.md", paths)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
