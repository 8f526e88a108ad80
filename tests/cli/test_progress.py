#!/usr/bin/env python3
"""The progress line: on standard error, drawn in place ("\\r", the text,
"\\x1b[K") and erased at the end ("\\r\\x1b[K"); with --progress from the
start wherever standard error goes, else only on a terminal for a run that
lasts, and never on standard output, with -q or --no-progress. Standard error
is a pseudo-terminal here; nothing is timed: a long run is one whose input
the test holds back.

Usage: test_progress.py PATH_TO_ARCMEND
"""
import fcntl
import os
import pty
import re
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import FolderCase, local_header  # noqa: E402

ARCMEND = None
ERASE = b"\r\x1b[K"
# A drawing of the line, or its erasure (empty text).
SEGMENT = re.compile(rb"\r([^\r\n]*)\x1b\[K")
# Long enough for a run that holds its input back to have drawn the line if
# it were going to: it waits a second.
HOLD_SECONDS = 2.5
DEADLINE_SECONDS = 60


def archive_bytes(entries=2, cut=True):
    """Good stored entries, and one cut off in its data; no directory."""
    parts = []
    for i in range(entries):
        data = b"data %d " % i * 4
        parts.append(local_header(b"dir/entry-%05d.txt" % i, len(data)) + data)
    if cut:
        parts.append(local_header(b"cut.bin", 1000) + b"only part")
    return b"".join(parts)


def drawn(text):
    """The texts of the line's drawings in text (the erasures left out)."""
    return [m.group(1) for m in SEGMENT.finditer(text) if m.group(1)]


def without_line(text):
    return SEGMENT.sub(b"", text)


class Terminal:
    """A pseudo-terminal of so many columns, raw on output, read on a thread
    of its own."""

    def __init__(self, columns=80):
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        attributes = termios.tcgetattr(self.slave)
        attributes[1] &= ~termios.OPOST  # "\n" stays "\n"
        termios.tcsetattr(self.slave, termios.TCSANOW, attributes)
        self.data = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: every writer has gone
                break
            if not chunk:
                break
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data

    def finish(self):
        self.reader.join(DEADLINE_SECONDS)
        os.close(self.master)
        return self.data


class Run:
    """arcmend with standard error (and standard output, when asked) on a
    terminal or on a pipe or a file; standard input a pipe when held."""

    def __init__(self, case, args, *, stderr="terminal", stdout="pipe", columns=80,
                 held_input=None):
        self.terminal = Terminal(columns) if "terminal" in (stderr, stdout) else None
        self.files = {}

        def target(where, name):
            if where == "terminal":
                return self.terminal.slave
            if where == "file":
                self.files[name] = case.path(name + ".txt")
                return open(self.files[name], "wb")
            return subprocess.PIPE

        out, err = target(stdout, "stdout"), target(stderr, "stderr")
        self.held_input = held_input
        self.process = subprocess.Popen(
            [ARCMEND, *args], cwd=case.dir.name, stdout=out, stderr=err,
            stdin=subprocess.PIPE if held_input is not None else subprocess.DEVNULL)
        for stream in (out, err):
            if hasattr(stream, "close"):
                stream.close()
        if self.terminal:
            os.close(self.terminal.slave)
        self.pipes = {}
        self.drains = []
        for name in ("stdout", "stderr"):
            stream = getattr(self.process, name)
            if stream is not None:
                self.drains.append(threading.Thread(target=self.drain, args=(name, stream)))
                self.drains[-1].start()

    def drain(self, name, stream):
        with stream:
            self.pipes[name] = stream.read()

    def release(self):
        """Gives the run its input and lets it end."""
        self.process.stdin.write(self.held_input)
        self.process.stdin.close()

    def wait_for_line(self):
        deadline = time.monotonic() + DEADLINE_SECONDS
        while not drawn(self.terminal.text()) and time.monotonic() < deadline:
            time.sleep(0.02)
        return bool(drawn(self.terminal.text()))

    def finish(self):
        """The exit status and what standard output and standard error got."""
        self.process.wait(DEADLINE_SECONDS)
        on_terminal = self.terminal.finish() if self.terminal else b""
        for thread in self.drains:
            thread.join(DEADLINE_SECONDS)
        got = {}
        for name in ("stdout", "stderr"):
            if name in self.files:
                with open(self.files[name], "rb") as f:
                    got[name] = f.read()
            elif name in self.pipes:
                got[name] = self.pipes[name]
            else:
                got[name] = on_terminal
        return self.process.returncode, got["stdout"], got["stderr"]


class Progress(FolderCase):
    def setUp(self):
        super().setUp()
        self.write("damaged.zip", archive_bytes())

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def reference(self, *args):
        """The run without any progress line, standard output and error pipes."""
        result = subprocess.run([ARCMEND, *args], cwd=self.dir.name, capture_output=True,
                                timeout=DEADLINE_SECONDS)
        return result.returncode, result.stdout, result.stderr

    def assert_line_drawn_and_erased(self, stderr, name):
        lines = drawn(stderr)
        self.assertTrue(lines, stderr)
        for line in lines:
            self.assertTrue(line.startswith(name + b": "), line)
        self.assertTrue(stderr.endswith(ERASE), stderr[-40:])

    def test_forced_line_shows_on_the_terminal_and_nothing_else_changes(self):
        cases = [
            ["--progress"],
            ["--no-progress", "--progress"],
            ["-q", "--progress"],
            ["--verify", "--progress"],
            ["--verify", "--partial", "-v", "--progress"],
        ]
        for options in cases:
            with self.subTest(options=options):
                status, stdout, stderr = Run(self, [*options, "damaged.zip"]).finish()
                self.assert_line_drawn_and_erased(stderr, b"damaged.zip")
                plain = [option for option in options if "progress" not in option]
                self.assertEqual((status, stdout, without_line(stderr)),
                                 self.reference(*plain, "damaged.zip"))
                if "--verify" in options:
                    self.assertIn(b"% decoded", drawn(stderr)[-1])

    def test_forced_line_goes_wherever_standard_error_goes(self):
        for stderr_to in ("pipe", "file"):
            with self.subTest(stderr=stderr_to):
                run = Run(self, ["--progress", "damaged.zip"], stderr=stderr_to, stdout="file")
                status, stdout, stderr = run.finish()
                self.assert_line_drawn_and_erased(stderr, b"damaged.zip")
                self.assertEqual((status, stdout, without_line(stderr)),
                                 self.reference("damaged.zip"))

    def test_text_on_the_same_terminal_goes_around_the_line(self):
        # More entry lines than the text's buffer holds, so that some are
        # written while the line is up.
        self.write("many.zip", archive_bytes(entries=4000, cut=False))
        status, text, _ = Run(self, ["--progress", "many.zip"], stdout="terminal").finish()
        _, stdout, _ = self.reference("many.zip")
        self.assertEqual(status, 0)
        self.assertEqual(without_line(text), stdout)
        segments = list(SEGMENT.finditer(text))
        self.assertGreater(len(segments), 2)
        # The line is drawn and erased at the start of a line only, where it
        # wipes out nothing of the text, and erased before any text follows.
        for segment in segments:
            before = without_line(text[:segment.start()])
            self.assertTrue(before == b"" or before.endswith(b"\n"), before[-60:])
            if segment.group(1):
                self.assertTrue(SEGMENT.match(text, segment.end()), text[segment.end():][:60])
        # Erased before the last text.
        self.assertEqual(segments[-1].group(0), ERASE)

    def test_the_line_fits_the_terminal_and_escapes_the_name(self):
        name = b"\x1b[2J" + b"n" * 60 + b".zip"
        self.write(os.fsdecode(name), archive_bytes())
        for columns in (200, 40):
            with self.subTest(columns=columns):
                _, _, stderr = Run(self, ["--progress", os.fsdecode(name)],
                                   columns=columns).finish()
                lines = drawn(stderr)
                self.assertTrue(lines)
                self.assertNotIn(b"\x1b[2J", stderr)
                for line in lines:
                    self.assertLess(len(line.decode()), columns)
                    self.assertNotIn(b"\x1b", line)
                    if columns == 200:
                        self.assertTrue(line.startswith(b"\\x1B[2J" + b"n" * 60 + b".zip: "))
                    else:
                        self.assertTrue(line.startswith(b"...n"), line)

    def test_a_long_run_shows_the_line_on_a_terminal_only(self):
        data = archive_bytes()
        args = ["-", "-o", "out.zip"]
        # The line shows once the run has taken a second.
        run = Run(self, args, held_input=data)
        self.assertTrue(run.wait_for_line())
        run.release()
        status, _, stderr = run.finish()
        self.assertEqual(status, 0)
        self.assert_line_drawn_and_erased(stderr, b"standard input")
        # None for these, however long the run.
        quiet = {
            "-q": dict(options=["-q"]),
            "--no-progress": dict(options=["--no-progress"]),
            "--progress --no-progress": dict(options=["--progress", "--no-progress"]),
            "a pipe": dict(stderr="pipe"),
            "a file": dict(stderr="file"),
        }
        runs = {}
        for what, case in quiet.items():
            runs[what] = Run(self, [*case.get("options", []), *args[:2], "out-%d.zip" % len(runs)],
                             stderr=case.get("stderr", "terminal"), held_input=data)
        time.sleep(HOLD_SECONDS)
        for run in runs.values():
            run.release()
        for what, run in runs.items():
            with self.subTest(what):
                status, stdout, stderr = run.finish()
                self.assertEqual(status, 0, stderr)
                self.assertNotIn(b"\x1b", stderr)
                self.assertNotIn(b"\r", stderr)
                self.assertNotIn(b"\x1b", stdout)


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
