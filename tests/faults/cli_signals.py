#!/usr/bin/env python3
"""arcmend stopped by SIGINT, SIGTERM and SIGHUP.

Usage: cli_signals.py ARCMEND

Wherever the signal lands (while the input is still arriving, during the copy
of the entries, after the copy and before the rename) the run must end with
"arcmend: interrupted" on standard error and exit status 128 + the signal's
number, leave no temporary file (".<name>.XXXXXX") in the output folder and
keep an earlier output byte for byte.

The signal is landed at a known point without timing guesses: the input is a
FIFO that the test feeds, or the test stops arcmend (SIGSTOP) once its
temporary file shows the point reached, checks it is still there, and only
then sends the signal and lets it go on. A run that got past the point before
it was stopped is repeated.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import local_header, stored_entry  # noqa: E402

ARCMEND = None
EARLIER = b"an earlier repair, kept byte for byte"
BIG = 256 << 20  # bytes of a stored entry, written sparse: a copy long enough to stop in


def small_archive():
    return b"".join(stored_entry(b"f%d.txt" % i, b"abc") for i in range(50))


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def catches(pid, signum):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16) >> (signum - 1) & 1 == 1
    return False


def pending(pid, signum):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("SigPnd:", "ShdPnd:")) and \
                    int(line.split()[1], 16) >> (signum - 1) & 1 == 1:
                return True
    return False


def poll_until(condition, proc, what):
    """Waits for condition while proc runs; no fixed sleep decides the outcome."""
    deadline = time.monotonic() + 60
    while not condition():
        if proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"arcmend ended or hung before {what}")
        time.sleep(0.0005)


class Signals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # In the working folder (the build's), which is more likely than /tmp
        # to be a real disk, where the flush after the copy takes a while.
        cls.tmp = tempfile.TemporaryDirectory(prefix="arcmend-signals-", dir=os.getcwd())
        cls.big = os.path.join(cls.tmp.name, "big.zip")
        first = local_header(b"big.bin", BIG)
        with open(cls.big, "wb") as f:
            f.write(first)
            f.seek(BIG, os.SEEK_CUR)  # zeros that take no disk
            f.write(stored_entry(b"after.txt", b"ok"))
        cls.first_part = len(first) + BIG
        cls.local_parts = os.path.getsize(cls.big)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="arcmend-signal-out-", dir=os.getcwd())
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.output = os.path.join(self.dir, "out.zip")
        with open(self.output, "wb") as f:
            f.write(EARLIER)

    def temporaries(self):
        return [n for n in os.listdir(self.dir) if n.startswith(".")]

    def temporary_size(self):
        names = self.temporaries()
        if not names:
            return None
        try:
            return os.path.getsize(os.path.join(self.dir, names[0]))
        except FileNotFoundError:
            return None

    def assert_interrupted(self, proc, signum):
        _, stderr = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 128 + signum, stderr)
        self.assertTrue(stderr.endswith(b"arcmend: interrupted\n"), stderr)
        self.assertEqual(self.temporaries(), [])
        with open(self.output, "rb") as f:
            self.assertEqual(f.read(), EARLIER)

    def start(self, source, **kwargs):
        proc = subprocess.Popen([ARCMEND, source, "-o", self.output], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **kwargs)
        self.addCleanup(self.reap, proc)
        return proc

    @staticmethod
    def reap(proc):
        """A run that a failed check left stopped or waiting is ended."""
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def test_while_the_input_arrives(self):
        data = small_archive()
        for feed in ("fifo", "stdin"):
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(feed=feed, signal=signum.name):
                    if feed == "fifo":
                        fifo = os.path.join(self.dir, "in.fifo")
                        os.mkfifo(fifo)
                        proc = self.start(fifo, stdin=subprocess.DEVNULL)
                        writer = []

                        # arcmend opens the FIFO only after its handlers are set.
                        def opened():
                            try:
                                writer.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                                return True
                            except OSError:
                                return False
                        poll_until(opened, proc, "opening the FIFO")
                        pipe = writer[0]
                    else:
                        proc = self.start("-", stdin=subprocess.PIPE)
                        pipe = proc.stdin.fileno()
                        poll_until(lambda: catches(proc.pid, signum), proc, "setting handlers")
                    os.write(pipe, data[: len(data) // 2])
                    proc.send_signal(signum)
                    self.assert_interrupted(proc, signum)
                    if feed == "fifo":
                        os.close(pipe)
                        os.remove(fifo)
                    else:
                        proc.stdin.close()

    def stop_at(self, point):
        """Runs arcmend on the big input until it is stopped at point. A run
        that got past the point has replaced the output: the earlier one is
        put back before the next try."""
        for _ in range(10):
            proc = self.start(self.big)
            reached = (lambda s: s is not None and 0 < s < self.first_part) if point == "copy" \
                else (lambda s: s is not None and s >= self.local_parts)
            try:
                poll_until(lambda: reached(self.temporary_size()), proc, point)
                proc.send_signal(signal.SIGSTOP)
                poll_until(lambda: process_state(proc.pid) == "T", proc, "stopping")
                if reached(self.temporary_size()):
                    return proc
                proc.send_signal(signal.SIGCONT)
            except AssertionError:
                pass
            proc.communicate(timeout=60)
            with open(self.output, "wb") as f:
                f.write(EARLIER)
        if point == "copy":
            self.fail(f"arcmend never stopped at {point}")
        # On a file system whose flush returns at once (tmpfs) there is no
        # time to stop in between; RepairFileStopped.*FlushedNotRenamed
        # covers that point in the file job itself.
        self.skipTest(f"the run never stayed at {point} long enough to be stopped there")

    def test_during_the_copy(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                self.stop_and_signal("copy", signum)

    def test_after_the_copy_before_the_rename(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                self.stop_and_signal("written", signum)

    def stop_and_signal(self, point, signum):
        proc = self.stop_at(point)
        proc.send_signal(signum)
        proc.send_signal(signal.SIGCONT)
        self.assert_interrupted(proc, signum)

    def test_a_second_signal_ends_a_stuck_run_without_its_temporary_file(self):
        # The run is stuck in a write of its lines to a pipe that nobody
        # reads, with its temporary file made: the first signal only sets the
        # flag, and the second, as `timeout` sends it, must still remove the
        # file before ending the program.
        many = os.path.join(self.dir, "many.zip")
        with open(many, "wb") as f:
            f.write(b"".join(stored_entry(b"f%d.txt" % i, b"x") for i in range(20000)))
        for first, second in ((signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGTERM),
                              (signal.SIGINT, signal.SIGHUP)):
            with self.subTest(first=first.name, second=second.name):
                proc = self.start(many)
                poll_until(lambda: self.temporaries() and process_state(proc.pid) == "S", proc,
                           "blocking in the write of its lines")
                proc.send_signal(first)
                poll_until(lambda: not pending(proc.pid, first) and
                           process_state(proc.pid) == "S", proc, "handling the first signal")
                proc.send_signal(second)
                proc.wait(timeout=60)
                self.assertEqual(proc.returncode, 128 + second)
                self.assertEqual(self.temporaries(), [])
                with open(self.output, "rb") as f:
                    self.assertEqual(f.read(), EARLIER)

    def test_a_run_that_is_not_stopped_completes(self):
        result = subprocess.run([ARCMEND, "-q", self.big, "-o", self.output], capture_output=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"2 out of 2 files were OK\n")
        self.assertGreater(os.path.getsize(self.output), self.local_parts)
        self.assertEqual(self.temporaries(), [])


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
