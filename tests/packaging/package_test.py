#!/usr/bin/env python3
"""Builds the Debian packages with scripts/package and judges them from outside.

lintian must report no error and no warning on any of them; each Depends line
names what that package's own files need (only the tools, for the viewer,
pull in libav*); the files are where Debian wants them; apt can install the
packages onto a Debian 12 with nothing installed; the unpacked programs
run and say their version; and the client packages carry their READMEs (and
the C++ example) in their documentation folders.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
VERSION = os.environ["ZORVANE_VERSION"]
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True,
                           check=True).stdout.strip()
PACKAGES = ("zorvane-encoder", "zorvane-tools", "libzorvane-client0.4", "libzorvane-client-dev", "python3-zorvane")
PROGRAMS = {"zorvane-encoder": ["zorvane-encoder"],
            "zorvane-tools": ["zorvane-feed", "zorvane-view", "zorvane-recover"]}


def run(command, timeout=300, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **options)


def dependency_names(depends):
    return {re.match(r"\s*([a-z0-9.+-]+)", part).group(1) for alternatives in depends.split(",") if alternatives.strip()
            for part in alternatives.split("|")}


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="zorvane-packages-")
        cls.out = os.path.join(cls.scratch.name, "packages")
        # A product build from the sources under load: generous.
        result = run([os.path.join(SOURCE, "scripts", "package"), cls.out], timeout=1500)
        if result.returncode != 0:
            raise AssertionError(f"scripts/package failed:\n{result.stdout}{result.stderr}")
        cls.debs = {}
        for name in sorted(os.listdir(cls.out)):
            if name.endswith((".deb", ".ddeb")):
                package = name.split("_")[0]
                cls.debs[package] = os.path.join(cls.out, name)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def field(self, package, name):
        result = run(["dpkg-deb", "--field", self.debs[package], name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def contents(self, package):
        listing = run(["dpkg-deb", "--contents", self.debs[package]])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        return {line.split()[5].lstrip(".") for line in listing.stdout.splitlines()}

    def test_packages_and_their_debug_symbols_are_built(self):
        for package in PACKAGES:
            self.assertIn(package, self.debs)
            self.assertEqual(self.field(package, "Version"), VERSION)
        # dh_strip keeps the symbols of every compiled package apart.
        for package in ("zorvane-encoder", "zorvane-tools", "libzorvane-client0.4"):
            self.assertIn(package + "-dbgsym", self.debs)

    def test_lintian_reports_no_error_and_no_warning(self):
        result = run(["lintian", "--fail-on", "error,warning", "--display-level", ">=warning", "--tag-display-limit", "0",
                      *self.debs.values()], timeout=900)
        tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(tags, [], result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_package_depends_on_what_its_files_need(self):
        av = {"libavcodec59", "libavformat59", "libavutil57"}
        depends = {package: dependency_names(self.field(package, "Depends")) for package in PACKAGES}
        self.assertTrue(av <= depends["zorvane-tools"], depends["zorvane-tools"])
        for package in ("zorvane-encoder", "libzorvane-client0.4", "libzorvane-client-dev", "python3-zorvane"):
            with self.subTest(package=package):
                self.assertFalse({name for name in depends[package] if name.startswith("libav")}, depends[package])
        self.assertTrue(any(name.startswith("libx264-") for name in depends["zorvane-encoder"]))
        self.assertIn("libyuv0", depends["zorvane-encoder"])
        self.assertIn("libzorvane-client0.4", depends["libzorvane-client-dev"])
        self.assertIn("python3", depends["python3-zorvane"])
        # A library's users depend on it through its shlibs file.
        control = run(["dpkg-deb", "-I", self.debs["libzorvane-client0.4"], "shlibs"])
        self.assertRegex(control.stdout, r"^libzorvane-client 0\.4 libzorvane-client0\.4 \(>= [^)]+\)", control.stdout)
        # ... and its symbols file, every symbol of the interface with the
        # version that brought it.
        symbols = run(["dpkg-deb", "-I", self.debs["libzorvane-client0.4"], "symbols"])
        self.assertEqual(symbols.returncode, 0, symbols.stderr)
        self.assertTrue(symbols.stdout.startswith("libzorvane-client.so.0.4 libzorvane-client0.4 #MINVER#\n"),
                        symbols.stdout)
        for name in ("spawnEncoder", "StreamClient", "FramePool"):
            self.assertRegex(symbols.stdout, rf"\n _ZN\w*7zorvane6client\d+{name}\w*@Base \S+\n")

    def test_files_are_where_debian_wants_them(self):
        libdir = f"/usr/lib/{MULTIARCH}"
        expected = {
            "zorvane-encoder": ["/usr/bin/zorvane-encoder", "/usr/share/man/man1/zorvane-encoder.1.gz",
                                "/usr/share/doc/zorvane-encoder/copyright",
                                "/usr/share/doc/zorvane-encoder/changelog.gz",
                                "/usr/share/doc/zorvane-encoder/protocol.md",
                                "/usr/share/doc/zorvane-encoder/schema/event.schema.json"],
            "zorvane-tools": [p for program in PROGRAMS["zorvane-tools"]
                              for p in (f"/usr/bin/{program}", f"/usr/share/man/man1/{program}.1.gz")],
            "libzorvane-client0.4": [f"{libdir}/libzorvane-client.so.0.4"],
            "libzorvane-client-dev": [f"{libdir}/libzorvane-client.so", f"{libdir}/libzorvane-client.a",
                                      f"{libdir}/pkgconfig/zorvane-client.pc",
                                      f"{libdir}/cmake/zorvane-client/zorvane-client-config.cmake",
                                      "/usr/include/zorvane-client/stream_client.h",
                                      "/usr/include/zorvane-client/frame_writer.h"],
            "python3-zorvane": ["/usr/lib/python3/dist-packages/zorvane/__init__.py"],
        }
        for package, paths in expected.items():
            contents = self.contents(package)
            for path in paths:
                with self.subTest(package=package, path=path):
                    self.assertIn(path, contents)
        # Nothing lands twice, and no package carries another's programs.
        seen = {}
        for package in PACKAGES:
            for path in self.contents(package):
                if path.endswith("/") or path.startswith("/usr/share/doc/" + package):
                    continue
                with self.subTest(path=path):
                    self.assertNotIn(path, seen, f"in {seen.get(path)} and {package}")
                seen[path] = package

    def test_client_packages_ship_their_readme_and_example(self):
        # What a person who installed a client reads first: the README, and
        # for C++ the example parent, as they are in the sources.
        shipped = {
            "libzorvane-client-dev": {"README.md": "clients/cpp/README.md",
                                      **{f"examples/{name}": f"clients/cpp/example/{name}"
                                         for name in os.listdir(os.path.join(SOURCE, "clients", "cpp", "example"))}},
            "python3-zorvane": {"README.md": "clients/python/README.md"},
        }
        for package, files in shipped.items():
            root = os.path.join(self.scratch.name, "docs-" + package)
            self.assertEqual(run(["dpkg-deb", "--extract", self.debs[package], root]).returncode, 0)
            for shipped_name, source in files.items():
                with self.subTest(package=package, file=shipped_name):
                    path = os.path.join(root, "usr", "share", "doc", package, shipped_name)
                    self.assertTrue(os.path.isfile(path), f"{path} is not in {package}")
                    with open(path, "rb") as copy, open(os.path.join(SOURCE, source), "rb") as original:
                        self.assertEqual(copy.read(), original.read())

    def test_apt_installs_them_onto_an_empty_debian_12(self):
        # apt resolves the packages against the archive as if nothing were
        # installed (an empty dpkg status): every dependency must exist in
        # Debian 12 and the set must be installable together.
        lists = "/var/lib/apt/lists"
        if not any(name.endswith("_Packages") or "_Packages." in name for name in os.listdir(lists)):
            self.fail("apt has no package lists: run apt-get update")
        with tempfile.NamedTemporaryFile() as empty_status:
            result = run(["apt-get", "--simulate", "--quiet", "-o", f"Dir::State::status={empty_status.name}",
                          "install", *[self.debs[package] for package in PACKAGES]])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        installed = set(re.findall(r"^Inst (\S+)", result.stdout, re.MULTILINE))
        self.assertTrue(set(PACKAGES) <= installed, result.stdout)

    def test_unpacked_programs_run_and_say_their_version(self):
        root = os.path.join(self.scratch.name, "root")
        for package in PROGRAMS:
            self.assertEqual(run(["dpkg-deb", "--extract", self.debs[package], root]).returncode, 0)
        env = dict(os.environ, PATH=os.path.join(root, "usr", "bin") + ":/usr/bin:/bin")
        for programs in PROGRAMS.values():
            for program in programs:
                with self.subTest(program=program):
                    result = run([program, "--version"], env=env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout.strip(), f"{program} {VERSION}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
