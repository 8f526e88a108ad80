#!/usr/bin/env python3
"""arcmend with pipes: standard input, FIFOs and devices as input, standard
output as output. Each gives byte for byte the archive that the same input as
a file gives.

Usage: test_streams.py PATH_TO_ARCMEND
"""
import json
import os
import subprocess
import termios
import sys
import tempfile
import threading
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import local_header  # noqa: E402
from pipestream import Unseekable  # noqa: E402

ARCMEND = None
# Past this many bytes a piped input goes to a temporary file (TInputFile).
IN_MEMORY_LIMIT = 64 << 20


def damaged_archive(big=0):
    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("a.txt", (2020, 1, 1, 0, 0, 0)), b"alpha" * 50)
        if big:
            info = zipfile.ZipInfo("big.bin", (2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            z.writestr(info, b"\x5a" * big)
        z.writestr(zipfile.ZipInfo("b.txt", (2020, 1, 1, 0, 0, 0)), b"")
    data = bytes(out.data)
    # The directory is lost, and a header is cut off after 12 of its bytes.
    return data[: data.find(b"PK\x01\x02")] + local_header(b"cut.bin", 100)[:12]


def write_fifo(path, data):
    with open(path, "wb") as fifo:
        fifo.write(data)


class Streams(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="arcmend-streams-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        # A spooled input would show here if it were left behind.
        self.env = {**os.environ, "TMPDIR": self.dir}

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_arcmend(self, *args, **kwargs):
        if "stdout" not in kwargs:
            kwargs.setdefault("capture_output", True)
        return subprocess.run([ARCMEND, *args], timeout=120, env=self.env, **kwargs)

    def reference(self, data):
        """The repair of data as a file: its output bytes and its lines."""
        source = self.write("ref.zip", data)
        result = self.run_arcmend(source, "-o", self.path("ref_fixed.zip"))
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.read("ref_fixed.zip"), result.stdout.split(b"\n", 2)[2]

    def test_piped_inputs_give_the_archive_the_file_gives(self):
        for big in (0, IN_MEMORY_LIMIT + 1000):
            data = damaged_archive(big)
            expected, entry_lines = self.reference(data)
            fifo = self.path("in.fifo")
            os.mkfifo(fifo)
            cases = [("-", "stdin"), ("/dev/stdin", "stdin"), (fifo, "fifo")]
            for source, feed in cases:
                with self.subTest(big=big, source=source):
                    proc = subprocess.Popen(
                        [ARCMEND, source, "-o", self.path("out.zip")], env=self.env,
                        stdin=subprocess.PIPE if feed == "stdin" else subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    if feed == "stdin":
                        stdout, stderr = proc.communicate(data, timeout=120)
                    else:
                        # A daemon: a run that fails before it opens the FIFO
                        # leaves the writer waiting, and the test still ends.
                        writer = threading.Thread(target=write_fifo, args=(fifo, data),
                                                  daemon=True)
                        writer.start()
                        stdout, stderr = proc.communicate(timeout=120)
                        writer.join(timeout=60 if proc.returncode == 0 else 0)
                    self.assertEqual(proc.returncode, 0, stderr)
                    self.assertEqual(stdout, f"Broken File: {source}\nFixed File: "
                                     f"{self.path('out.zip')}\n".encode() + entry_lines)
                    self.assertTrue(self.read("out.zip") == expected)
                    self.assertEqual(sorted(os.listdir(self.dir)),
                                     ["in.fifo", "out.zip", "ref.zip", "ref_fixed.zip"])
                    os.remove(self.path("out.zip"))
            os.remove(fifo)

    def test_a_character_device_is_read_to_its_end(self):
        result = self.run_arcmend("/dev/null", "-o", self.path("out.zip"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(b"\n0 out of 0 files were OK\n"))
        self.assertEqual(self.read("out.zip"), b"")

    def test_the_archive_to_standard_output_and_the_text_to_standard_error(self):
        data = damaged_archive()
        expected, entry_lines = self.reference(data)
        source = self.write("in.zip", data)
        cases = [
            ([source, "-o", "-"], None, source),
            (["-", "-o", "-"], data, "-"),
        ]
        for args, stdin, name in cases:
            with self.subTest(args=args):
                result = self.run_arcmend(*args, input=stdin)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout == expected)
                self.assertEqual(result.stderr, f"Broken File: {name}\nFixed File: -\n".encode()
                                 + entry_lines)
        with open(self.path("redirected.zip"), "wb") as out:
            result = self.run_arcmend(source, "-q", "-o", "-", stdout=out, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("redirected.zip"), expected)
        with zipfile.ZipFile(self.path("redirected.zip")) as z:
            self.assertIsNone(z.testzip())

    def test_dev_stdout_on_a_pipe_is_written_to(self):
        # /dev/stdout leads through /proc/self/fd/1, whose text ("pipe:[N]")
        # is no path: the pipe itself is written to.
        data = damaged_archive()
        expected, _ = self.reference(data)
        source = self.write("in.zip", data)
        archive = self.run_arcmend(source, "-o", "/dev/stdout")
        self.assertEqual(archive.returncode, 0, archive.stderr)
        self.assertTrue(archive.stdout.startswith(expected))
        report = self.run_arcmend(source, "-q", "-n", "--report", "/dev/stdout")
        self.assertEqual(report.returncode, 0, report.stderr)
        _, text = report.stdout.split(b"\n", 1)
        self.assertEqual(json.loads(text)["archives"][0]["input"], source)

    def test_standard_input_that_is_the_output_file_is_refused(self):
        data = damaged_archive()
        source = self.write("in.zip", data)
        with open(source, "rb") as stdin:
            result = self.run_arcmend("-", "-o", source, stdin=stdin)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         f"arcmend: Cannot create file {source}: it is the input file.\n".encode())
        self.assertEqual(self.read("in.zip"), data)
        self.assertEqual(os.listdir(self.dir), ["in.zip"])

    def test_usage_errors(self):
        source = self.write("in.zip", damaged_archive())
        primary, secondary = os.openpty()
        self.addCleanup(os.close, primary)
        with os.fdopen(secondary, "wb") as terminal:
            result = self.run_arcmend(source, "-o", "-", stdout=terminal, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"terminal", result.stderr)
        for args in (["-"], ["-", source, "-o", self.path("x.zip")], [source, "-"]):
            with self.subTest(args=args):
                result = self.run_arcmend(*args, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2, result.stderr)
        primary, secondary = os.openpty()
        self.addCleanup(os.close, primary)
        with os.fdopen(secondary, "rb") as terminal:
            result = self.run_arcmend("-", "-o", self.path("x.zip"), stdin=terminal)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"terminal", result.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.zip"])


    def test_paths_are_escaped_on_a_terminal(self):
        # A path with a terminal's control sequence and a line break: shown
        # escaped, as names are, on the opening lines and in the error line.
        hostile = "a\x1b]0;title\x07\nb"
        self.write(hostile + ".zip", damaged_archive())
        missing = self.path("m\x1b[31m.zip")
        shown = lambda path: path.replace("\x1b", "\\x1B").replace("\x07", "\\x07") \
            .replace("\n", "\\x0A")
        primary, secondary = os.openpty()
        self.addCleanup(os.close, primary)
        attrs = termios.tcgetattr(secondary)
        attrs[1] &= ~termios.ONLCR  # the terminal's bytes as arcmend wrote them
        termios.tcsetattr(secondary, termios.TCSANOW, attrs)
        with os.fdopen(secondary, "wb") as terminal:
            result = subprocess.run([ARCMEND, "-q", "-j", "1", self.path(hostile + ".zip"),
                                     missing], stdout=terminal, stderr=terminal, timeout=60)
        text = b""
        while True:
            try:
                chunk = os.read(primary, 65536)
            except OSError:
                break
            if not chunk:
                break
            text += chunk
        self.assertEqual(result.returncode, 1)
        self.assertEqual(text.decode(), "2 out of 2 files were OK\n"
                         f"arcmend: Cannot open file {shown(missing)}: No such file or directory.\n")
        result = subprocess.run([ARCMEND, "-j", "1", self.path(hostile + ".zip")],
                                capture_output=True, timeout=60)
        self.assertTrue(result.stdout.startswith(
            f"Broken File: {self.path(hostile)}.zip\nFixed File: ".encode()), result.stdout)
        primary, secondary = os.openpty()
        self.addCleanup(os.close, primary)
        termios.tcsetattr(secondary, termios.TCSANOW, attrs)
        with os.fdopen(secondary, "wb") as terminal:
            subprocess.run([ARCMEND, self.path(hostile + ".zip")], stdout=terminal, timeout=60)
        opening = os.read(primary, 65536).decode()
        self.assertTrue(opening.startswith(
            f"Broken File: {shown(self.path(hostile))}.zip\n"
            f"Fixed File: {shown(self.path(hostile))}_fixed.zip\n\n"), opening)

if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
