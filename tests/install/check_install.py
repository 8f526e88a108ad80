#!/usr/bin/env python3
"""`cmake --install` into a DESTDIR: exactly the expected files, and each works.

Usage: check_install.py BUILD_DIR VERSION WITH_DEMO(ON|OFF)
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = VERSION = None
WITH_DEMO = False
PREFIX = "/usr"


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
        if WITH_DEMO:
            expected |= {"bin/ArcMend_Demo", "share/applications/arcmend-demo.desktop",
                         "share/icons/hicolor/scalable/apps/arcmend.svg"}
        found = set()
        for folder, _, files in os.walk(self.tmp):
            found |= {os.path.relpath(os.path.join(folder, f), self.root) for f in files}
        self.assertEqual(found, expected)
        for program in ("bin/arcmend", "bin/ArcMend_Demo"):
            if program in expected:
                self.assertTrue(os.access(self.path(program), os.X_OK), program)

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
    BUILD, VERSION, demo = sys.argv[1:4]
    WITH_DEMO = demo == "ON"
    del sys.argv[1:4]
    unittest.main(verbosity=2)
