#!/usr/bin/env python3
"""The arcmend command line: its exact output bytes, files and exit codes.

Usage: test_cli.py PATH_TO_ARCMEND
"""
import os
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import FolderCase, stored_entry  # noqa: E402
from pipestream import Unseekable  # noqa: E402

ARCMEND = None


def streamed_archive(entries):
    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data)
    return bytes(out.data)


def without_directory(archive):
    return archive[: archive.find(b"PK\x01\x02")]


def run(*args, cwd=None):
    return subprocess.run([ARCMEND, *args], capture_output=True, cwd=cwd, timeout=60)


class Cli(FolderCase):
    def setUp(self):
        super().setUp()
        good = streamed_archive([("a.txt", b"alpha" * 50), ("dir/", b""), ("b.txt", b"")])
        # The directory is lost, and so is the end of a last, cut-off entry.
        cut = without_directory(streamed_archive([("cut.bin", os.urandom(500))]))[:300]
        with open(self.path("broken.zip"), "wb") as f:
            f.write(without_directory(good) + cut)

    def expected_lines(self, output_name):
        """The lines of a run that writes output_name; of a dry run, with
        output_name None: that run writes no file, so names none."""
        fixed = "" if output_name is None else f"Fixed File: {self.path(output_name)}\n"
        return (
            f"Broken File: {self.path('broken.zip')}\n"
            f"{fixed}"
            "\n"
            "a.txt\t seems to be OK\n"
            "dir/\t seems to be OK\n"
            "b.txt\t seems to be OK\n"
            "cut.bin\t is corrupted\n"
            "\n"
            "3 out of 4 files were OK\n"
        ).encode()

    # The one line that tells of the cut-off entry's data; standard output
    # stays as it was without it.
    HINT = (b"arcmend: 1 corrupted entry holds 263 bytes of its data; "
            b"--partial gives back what can be read of it\n")

    def test_repairs_beside_the_input_and_prints_the_log(self):
        result = run(self.path("broken.zip"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, self.expected_lines("broken_fixed.zip"))
        self.assertEqual(result.stderr, self.HINT)
        with zipfile.ZipFile(self.path("broken_fixed.zip")) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), ["a.txt", "dir/", "b.txt"])
            self.assertEqual(z.read("a.txt"), b"alpha" * 50)

    def test_options_choose_the_output_and_what_is_printed(self):
        cases = [
            (["-o", self.path("chosen.zip")], self.expected_lines("chosen.zip"), ["chosen.zip"]),
            (["--quiet"], b"3 out of 4 files were OK\n", ["broken_fixed.zip"]),
            (["--dry-run"], self.expected_lines(None), []),
            # Past 65536 threads the thread library ran out; -j is capped.
            (["--verify", "-q", "-j", "100000"], b"3 out of 4 files were OK\n", ["broken_fixed.zip"]),
        ]
        for options, stdout, written in cases:
            with self.subTest(options=options):
                for name in ("chosen.zip", "broken_fixed.zip"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                result = run(*options, self.path("broken.zip"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(sorted(os.listdir(self.dir.name)), sorted(["broken.zip", *written]))

    def test_a_failed_run_is_reported_and_the_next_archive_still_runs(self):
        missing = self.path("missing.zip")
        result = run(missing, self.path("broken.zip"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            result.stderr,
            f"arcmend: Cannot open file {missing}: No such file or directory.\n".encode() + self.HINT)
        self.assertTrue(result.stdout.endswith(self.expected_lines("broken_fixed.zip")))
        self.assertTrue(os.path.exists(self.path("broken_fixed.zip")))
        self.assertFalse(os.path.exists(self.path("missing_fixed.zip")))

    def test_names_are_printed_as_the_archive_holds_them(self):
        with open(self.path("names.zip"), "wb") as f:
            # Names that zipfile will not write.
            f.write(stored_entry(b"caf\x82.txt", b"x") + stored_entry(b"", b"y") + b"\0" * 40)
        result = run("-q", "-n", self.path("names.zip"))
        self.assertEqual(result.stdout, b"1 out of 2 files were OK\n")
        result = run("-n", self.path("names.zip"))
        self.assertIn(b"\ncaf\x82.txt\t seems to be OK\n??filename??\t is corrupted\n", result.stdout)

    def test_usage(self):
        cases = [
            ([], 2),
            (["-o", "x.zip", "a.zip", "b.zip"], 2),
            (["--no-such-option", "a.zip"], 2),
            (["--help"], 0),
            (["--version"], 0),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.dir.name)
                self.assertEqual(result.returncode, code, result)
        self.assertIn(b"--dry-run", run("--help").stdout)
        # The version is the project's one number, from the build.
        expected = "arcmend %s\n" % os.environ["ARCMEND_VERSION"]
        self.assertEqual(run("--version").stdout, expected.encode())
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["broken.zip"])


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
