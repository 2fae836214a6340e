#!/usr/bin/env python3
"""The C++ client library as a parent outside this tree gets it.

The build is installed into a scratch prefix; the example parent
(clients/cpp/example) is built from there only, once through the CMake
package against the shared library and once through pkg-config against the
static one, and each build drives the installed encoder through the
library's Encoder and a shared frame pool: the stream it saved is judged by
ffprobe against what it says it received, and the take it recorded against
the status it printed. Every installed header also compiles on its own.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["ZORVANE_BUILD_DIR"]
VERSION = os.environ["ZORVANE_VERSION"]
SOVERSION = ".".join(VERSION.split(".")[:2]) if VERSION.startswith("0.") else VERSION.split(".")[0]
SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(SOURCE, "clients", "cpp", "example")


def run(command, timeout=300, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **options)


def needed(binary):
    dynamic = run(["readelf", "--dynamic", binary])
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic.stdout))


class InstalledClientLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="zorvane-client-")
        cls.prefix = os.path.join(cls.scratch.name, "prefix")
        result = run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")
        pcs = [os.path.join(root, name) for root, _, names in os.walk(cls.prefix) for name in names
               if name == "zorvane-client.pc"]
        if len(pcs) != 1:
            raise AssertionError(f"expected one zorvane-client.pc, found {pcs}")
        cls.pkgconfig_dir = os.path.dirname(pcs[0])
        # Nothing of the build tree: the compiler sees only the prefix.
        cls.env = dict(os.environ, PKG_CONFIG_PATH=cls.pkgconfig_dir, PATH="/usr/bin:/bin")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def pkg_config(self, *arguments):
        result = run(["pkg-config", *arguments, "zorvane-client"], env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.split()

    def drive_encoder(self, parent, name):
        stream = os.path.join(self.scratch.name, name + ".h264")
        # A name JSON must escape: the library writes the command, not the example.
        take = os.path.join(self.scratch.name, f'{name} "take" \\ caf\u00e9.mp4')
        result = run([parent, os.path.join(self.prefix, "bin", "zorvane-encoder"), stream, take], timeout=120,
                     env=self.env, cwd=self.scratch.name)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Through the shared frame pool, the road the Encoder takes by default
        # on a system with memfds and sealing, as this one has.
        figures = re.fullmatch(r"take saved: (\d+) frames, ([0-9.]+) s, (.*)\n"
                               r"frames written (\d+) through shared memory, frames received (\d+), "
                               r"event lines (\d+), encoder exit status 0\n", result.stdout)
        self.assertTrue(figures, result.stdout)
        take_frames, take_seconds, saved_at = int(figures.group(1)), float(figures.group(2)), figures.group(3)
        written, received, lines = int(figures.group(4)), int(figures.group(5)), int(figures.group(6))
        self.assertEqual(written, 60)
        self.assertGreater(received, 0)
        # ready, stats, and the take's starting, recording, finishing and saved at least.
        self.assertGreaterEqual(lines, 6)
        probe = run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_streams", "-of", "json",
                     "file:" + stream])
        self.assertEqual(probe.returncode, 0, probe.stderr)
        info = json.loads(probe.stdout)["streams"][0]
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("h264", 640, 360))
        self.assertEqual(int(info["nb_read_frames"]), received)

        self.assertEqual(saved_at, take)
        probe = run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json",
                     "file:" + take])
        self.assertEqual(probe.returncode, 0, probe.stderr)
        movie = json.loads(probe.stdout)
        info = movie["streams"][0]
        self.assertEqual((info["codec_name"], info["width"], info["height"]), ("h264", 1080, 720))
        self.assertEqual(int(info["nb_read_frames"]), take_frames)
        self.assertGreater(take_frames, 0)
        self.assertAlmostEqual(float(movie["format"]["duration"]), take_seconds, delta=0.02)

    def test_example_through_the_cmake_package_uses_the_shared_library(self):
        build = os.path.join(self.scratch.name, "example-cmake")
        configure = run(["cmake", "-S", EXAMPLE, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={self.prefix}"],
                        env=self.env)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        compiled = run(["cmake", "--build", build], env=self.env)
        self.assertEqual(compiled.returncode, 0, compiled.stdout + compiled.stderr)
        parent = os.path.join(build, "example-parent")
        # Before 1.0 the soname names the minor version: any 0.x may break the interface.
        self.assertEqual({name for name in needed(parent) if "zorvane" in name}, {f"libzorvane-client.so.{SOVERSION}"})
        resolved = run(["ldd", parent])
        library = re.search(r"libzorvane-client\.so\.\S+ => (\S+)", resolved.stdout).group(1)
        self.assertTrue(os.path.realpath(library).startswith(os.path.realpath(self.prefix)), library)
        self.drive_encoder(parent, "cmake")

    def test_example_through_pkg_config_links_the_static_library(self):
        libdir = self.pkg_config("--variable=libdir")[0]
        parent = os.path.join(self.scratch.name, "example-static")
        compiled = run(["c++", "-std=c++20", "-O2", os.path.join(EXAMPLE, "example_parent.cpp"), "-o", parent,
                        *self.pkg_config("--cflags"), os.path.join(libdir, "libzorvane-client.a"),
                        *self.pkg_config("--static", "--libs-only-other")], env=self.env)
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        self.assertFalse({name for name in needed(parent) if "zorvane" in name})
        self.drive_encoder(parent, "static")

    def test_the_pc_file_names_the_prefix_it_was_installed_under(self):
        with open(os.path.join(self.pkgconfig_dir, "zorvane-client.pc"), encoding="utf-8") as file:
            text = file.read()
        self.assertIn(f"prefix={self.prefix}\n", text)
        self.assertNotIn("pcfiledir", text)
        self.assertEqual(self.pkg_config("--cflags"), ["-I" + os.path.join(self.prefix, "include")])
        # Under /usr, as a package installs it, pkg-config knows the folders
        # for the system's own and gives no flags for them.
        with open(os.path.join(self.pkgconfig_dir, "zorvane-client.pc"), encoding="utf-8") as file:
            system = file.read().replace(f"prefix={self.prefix}\n", "prefix=/usr\n")
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "zorvane-client.pc"), "w", encoding="utf-8") as file:
                file.write(system)
            result = run(["pkg-config", "--cflags", "zorvane-client"], env=dict(self.env, PKG_CONFIG_PATH=folder))
        self.assertEqual((result.returncode, result.stdout.strip()), (0, ""), result.stderr)

    def test_each_installed_header_compiles_on_its_own(self):
        include = self.pkg_config("--cflags-only-I")
        headers = os.path.join(self.pkg_config("--variable=includedir")[0], "zorvane-client")
        names = sorted(os.listdir(headers))
        self.assertIn("stream_client.h", names)
        self.assertIn("encoder.h", names)
        for name in names:
            with self.subTest(header=name):
                result = run(["c++", "-std=c++20", "-fsyntax-only", "-x", "c++", "-", *include],
                             input=f"#include <zorvane-client/{name}>\n", env=self.env)
                self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
