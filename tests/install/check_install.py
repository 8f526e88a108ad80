#!/usr/bin/env python3
"""`cmake --install` into a DESTDIR: exactly the expected files, and each works.
(tests/library/check_library.py builds programs against the library.)

Usage: check_install.py BUILD_DIR VERSION WITH_DEMO(ON|OFF) LIBDIR PYTHON_DIR
(PYTHON_DIR "OFF" when the Python package is not built)
"""
import fnmatch
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = VERSION = None
WITH_DEMO = False
LIBDIR = PYTHON_DIR = None
PREFIX = "/usr"
HEADERS = ["include/arcmend/arcmend.hpp", "include/arcmend/error.hpp",
           "include/arcmend/repair.hpp", "include/arcmend/version.hpp"]
LIBRARY = ["libarcmend.a", "libarcmend.so", "libarcmend.so.0", "libarcmend.so.{VERSION}",
           "pkgconfig/arcmend.pc", "cmake/ArcMend/ArcMendConfig.cmake",
           "cmake/ArcMend/ArcMendConfigVersion.cmake", "cmake/ArcMend/ArcMendTargets.cmake",
           "cmake/ArcMend/ArcMendTargets-*.cmake"]
PYTHON_PACKAGE = ["__init__.py", "_arcmend.pyi", "py.typed", "_arcmend.cpython-*.so"]


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="arcmend-install-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], check=True,
                       capture_output=True, env={**os.environ, "DESTDIR": cls.tmp})
        cls.root = cls.tmp + PREFIX

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path(self, name):
        return os.path.join(self.root, name)

    def test_holds_every_file_and_no_other(self):
        expected = {"bin/arcmend", "share/man/man1/arcmend.1.gz",
                    "share/bash-completion/completions/arcmend"}
        expected |= set(HEADERS)
        expected |= {f"{LIBDIR}/{name}".replace("{VERSION}", VERSION) for name in LIBRARY}
        if WITH_DEMO:
            expected |= {"bin/ArcMend_Demo", "share/applications/arcmend-demo.desktop",
                         "share/icons/hicolor/scalable/apps/arcmend.svg"}
        if PYTHON_DIR != "OFF":
            expected |= {f"{PYTHON_DIR}/arcmend/{name}" for name in PYTHON_PACKAGE}
        found = set()
        for folder, _, files in os.walk(self.tmp):
            found |= {os.path.relpath(os.path.join(folder, f), self.root) for f in files}
        # Each pattern (a build type's targets file, the module's ABI tag) stands for one file.
        matched = {pattern: [name for name in found if fnmatch.fnmatchcase(name, pattern)]
                   for pattern in expected}
        self.assertEqual({p: len(names) for p, names in matched.items() if len(names) != 1}, {})
        self.assertEqual(found - {name for names in matched.values() for name in names}, set())
        for program in ("bin/arcmend", "bin/ArcMend_Demo"):
            if program in expected:
                self.assertTrue(os.access(self.path(program), os.X_OK), program)

    def test_the_shared_library_exports_its_api_alone(self):
        library = self.path(f"{LIBDIR}/libarcmend.so.{VERSION}")
        dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, check=True)
        self.assertIn(b"[libarcmend.so.0]", dynamic.stdout)
        symbols = subprocess.run(["nm", "-D", "--defined-only", "-C", library],
                                 capture_output=True, check=True).stdout.decode().splitlines()
        names = [line.split(" ", 2)[2] for line in symbols]
        self.assertIn("arcmend::version()@@ARCMEND_0", names)
        api = re.compile(r"^((typeinfo|typeinfo name|vtable) for )?arcmend::.*@@ARCMEND_0$")
        self.assertEqual([name for name in names if not api.match(name) and name != "ARCMEND_0"],
                         [])

    def test_the_program_tells_the_project_version(self):
        result = subprocess.run([self.path("bin/arcmend"), "--version"], capture_output=True)
        self.assertEqual(result.stdout, f"arcmend {VERSION}\n".encode())

    def test_the_manual_page_renders(self):
        with gzip.open(self.path("share/man/man1/arcmend.1.gz")) as page:
            self.assertTrue(page.read().startswith(b".TH ARCMEND 1"))
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        result = subprocess.run(["man", "-l", self.path("share/man/man1/arcmend.1.gz")],
                                capture_output=True, env={**os.environ, "MANPAGER": "cat"})
        self.assertEqual(result.returncode, 0, result.stderr)
        for heading in (b"NAME", b"SYNOPSIS", b"SIGNALS", b"EXIT STATUS"):
            self.assertIn(heading, result.stdout)

    def test_the_completion_is_valid_bash(self):
        result = subprocess.run(["bash", "-n", self.path("share/bash-completion/completions/arcmend")],
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_the_desktop_entry_starts_the_installed_window_with_its_icon(self):
        if not WITH_DEMO:
            self.skipTest("built without the window")
        with open(self.path("share/applications/arcmend-demo.desktop")) as entry:
            fields = dict(line.rstrip("\n").split("=", 1) for line in entry if "=" in line)
        self.assertEqual(fields["Type"], "Application")
        self.assertEqual(fields["Name"], "ArcMend Demo")
        self.assertTrue(os.path.exists(self.path("bin/" + fields["Exec"].split()[0])))
        self.assertTrue(os.path.exists(
            self.path(f"share/icons/hicolor/scalable/apps/{fields['Icon']}.svg")))


if __name__ == "__main__":
    BUILD, VERSION, demo, LIBDIR, PYTHON_DIR = sys.argv[1:6]
    WITH_DEMO = demo == "ON"
    del sys.argv[1:6]
    unittest.main(verbosity=2)
