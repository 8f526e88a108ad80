#!/usr/bin/env python3
"""arcmend under file-system faults.

Usage: cli_faults.py ARCMEND

Each fault must end the run with exit status 1 and "arcmend: " plus a message
that names the file and the system's reason on standard error, leave no
temporary file (".<name>.XXXXXX") in the output folder, and keep an existing
output file as it was. An input too short to hold a local header is no fault:
the run completes with "0 out of 0 files were OK" and an empty output.
"""
import io
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import local_header  # noqa: E402

ARCMEND = None
EARLIER = b"an earlier repair"


def sound_archive() -> bytes:
    """Large enough that a 64 KiB limit on file size cuts its repair short."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("big.bin", os.urandom(256 * 1024))
        z.writestr("small.txt", b"small\n")
    return buf.getvalue()


def limit_file_size(limit=64 * 1024):
    # SIGXFSZ keeps its default action, which would kill arcmend in the middle
    # of the write: arcmend itself must ignore it and see EFBIG.
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))


def limit_text_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, hard))


class Faults(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="arcmend-cli-fault-")
        self.dir = Path(self.tmp.name)
        self.input = self.dir / "in.zip"
        self.input.write_bytes(sound_archive())
        self.output = self.dir / "in_fixed.zip"
        self.output.write_bytes(EARLIER)

    def tearDown(self):
        if (self.dir / "small").is_mount():
            subprocess.run(["umount", str(self.dir / "small")], check=True)
        for path in [self.dir, *self.dir.rglob("*")]:
            if path.is_dir() and not path.is_mount():
                path.chmod(0o755)
        self.tmp.cleanup()

    def run_arcmend(self, *args, **kwargs):
        streams = {"stderr": subprocess.PIPE} if "stdout" in kwargs else {"capture_output": True}
        return subprocess.run([ARCMEND, *map(str, args)], timeout=120, **streams, **kwargs)

    def assert_fails(self, result, named, reason, out_folder=None):
        out_folder = out_folder or self.dir
        stderr = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 1, stderr)
        self.assertTrue(stderr.startswith("arcmend: "), stderr)
        self.assertIn(str(named), stderr)
        self.assertIn(reason, stderr)
        self.assertTrue(stderr.endswith(".\n"), stderr)
        if out_folder.is_dir():
            leftovers = [p.name for p in out_folder.iterdir() if p.name.startswith(".")]
            self.assertEqual(leftovers, [])
        self.assertEqual(self.output.read_bytes(), EARLIER)

    def test_failures_end_the_run_with_the_message_and_status_1(self):
        # One row per way a failure shows on the command line: an output that
        # cannot be created, a write refused part-way with SIGXFSZ at its
        # default action (arcmend must ignore it itself and see EFBIG), of
        # the archive, of the report and of the file that holds a device's
        # bytes, and the paths refused before anything is written. Every
        # unusable path and its message is in the file job's tests
        # (RepairJobTest, RepairFaultTest, PathRulesTest, LinkRuleTest).
        missing = self.dir / "missing" / "out.zip"
        inp, out = self.input, self.output
        cases = [
            ("output folder missing", ["-o", missing, inp], {}, missing, "No such file or directory"),
            ("file size limit", [inp], {"preexec_fn": limit_file_size}, out, "File too large"),
            # A dry run writes only the report, here over an earlier one.
            ("file size limit on the report", ["-n", "--report", out, inp],
             {"preexec_fn": lambda: limit_file_size(512)}, out,
             f"Cannot write file {out}: File too large"),
            ("file size limit on a device's bytes", ["-o", out, "/dev/zero"],
             {"preexec_fn": limit_file_size, "env": {**os.environ, "TMPDIR": str(self.dir)}},
             "/dev/zero", f"cannot write to the file in {self.dir} that holds it: File too large"),
            ("report onto the input", ["-q", "--report", inp, inp], {}, inp,
             f"it is the input file {inp}"),
            ("report onto the output", ["-q", "--report", out, inp], {}, out,
             f"it is the output file {out}"),
        ]
        for what, stream in [("1<>", "r+b"), (">>", "ab")]:
            cases.append((f"standard output {what} the input", ["-q", "-o", "-", inp],
                          {"stdout": open(inp, stream)}, "standard output", "it is the input file"))
            # Standard output with the text on it is a file the run writes too.
            cases += [
                (f"the text {what} the input", ["-q", inp], {"stdout": open(inp, stream)},
                 "standard output", f"it is the input file {inp}"),
                (f"the report on the file of the text {what}",
                 ["-q", "-o", "/dev/null", "--report", out, inp], {"stdout": open(out, stream)},
                 out, "it is standard output's file"),
                (f"the output on the file of the text {what}", ["-q", inp],
                 {"stdout": open(out, stream)}, out, "it is standard output's file"),
            ]
        if os.geteuid() == 0:
            # Links that another user put in a sticky folder that others can
            # write to, as the last component and in the middle of a path.
            sticky = self.dir / "sticky"
            sticky.mkdir()
            sticky.chmod(0o1777)
            (sticky / "link").symlink_to(out)
            (sticky / "folder").symlink_to(self.dir)
            for link in ("link", "folder"):
                os.lchown(sticky / link, 12345, 12345)
            refused = "it is a symbolic link in a sticky folder that others can write to"
            cases += [
                ("report through another's link", ["-q", "--report", sticky / "link", inp], {},
                 sticky / "link", refused),
                ("output through another's folder link",
                 ["-q", "-o", sticky / "folder" / out.name, inp], {}, sticky / "folder" / out.name,
                 refused),
            ]
        original = inp.read_bytes()
        for what, args, kwargs, named, reason in cases:
            with self.subTest(what):
                out.write_bytes(EARLIER)
                result = self.run_arcmend(*args, **kwargs)
                if "stdout" in kwargs:
                    kwargs["stdout"].close()
                self.assert_fails(result, named, reason)
                self.assertEqual(inp.read_bytes(), original)
                self.assertEqual(sorted(p.name for p in self.dir.iterdir() if p.is_file()),
                                 ["in.zip", "in_fixed.zip"])

    def test_memory_running_out(self):
        # 4 Mi minimal entries (a header and a one-byte name each) in 124 MiB:
        # their records need some 200 MiB more than the mapped input, and the
        # address space is limited to 48 MiB more.
        if "ASAN_OPTIONS" in os.environ:
            self.skipTest("AddressSanitizer reserves more address space than the limit")
        header = local_header(b"a", mod_date=0x21)
        self.input.write_bytes(header * (4 << 20))
        limit = self.input.stat().st_size + (48 << 20)

        def limit_memory():
            _, hard = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))

        # The report's entries are held outside memory, so it can still be
        # written for the run that failed.
        report = self.dir / "report.json"
        for options in (["-q"], ["-q", "--report", report], ["-q", "--report", "-"]):
            with self.subTest(options=options):
                result = self.run_arcmend(*options, self.input, preexec_fn=limit_memory)
                self.assert_fails(result, self.input, "there is not enough memory")

    def test_threads_under_a_tight_address_space(self):
        # oneTBB ends the program when it cannot start a thread, which a
        # tight ulimit -v made it do for some limits and not others. Under
        # every limit the run must complete, with the threads that fit, or
        # fail as any allocation does.
        if "ASAN_OPTIONS" in os.environ:
            self.skipTest("AddressSanitizer reserves more address space than the limit")
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(64):
                z.writestr(f"f{i}.txt", b"line %d of some text\n" % i * 500)
        self.input.write_bytes(buf.getvalue())
        for mebibytes in (16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536):
            def limit_memory(limit=mebibytes << 20):
                _, hard = resource.getrlimit(resource.RLIMIT_AS)
                resource.setrlimit(resource.RLIMIT_AS, (limit, hard))

            with self.subTest(mebibytes=mebibytes):
                self.output.write_bytes(EARLIER)
                result = self.run_arcmend("-q", "--verify", "-j64", self.input,
                                          preexec_fn=limit_memory)
                if result.returncode == 0:
                    self.assertEqual(result.stdout, b"64 out of 64 files were OK\n")
                    self.assertEqual(len(zipfile.ZipFile(self.output).namelist()), 64)
                else:
                    self.assert_fails(result, self.input, "there is not enough memory")

    def test_standard_output_closed_early(self):
        # Like "arcmend ... | head": the reader goes away while entries are
        # still being reported. The repair must complete all the same.
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for i in range(20000):
                z.writestr(f"f{i}.txt", b"x")
        self.input.write_bytes(buf.getvalue())
        proc = subprocess.Popen([ARCMEND, str(self.input)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, restore_signals=True)
        proc.stdout.close()  # arcmend's lines fill more than a pipe holds
        proc.wait(timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.read())
        proc.stderr.close()
        self.assertEqual(len(zipfile.ZipFile(self.output).namelist()), 20000)
        self.assertEqual([p for p in self.dir.iterdir() if p.name.startswith(".")], [])

    def many_entries(self, count):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for i in range(count):
                z.writestr(f"f{i}.txt", b"x")
        self.input.write_bytes(buf.getvalue())

    def run_into(self, where, options):
        """Runs arcmend with standard output going to where: /dev/full, a
        file under a 4 KiB file-size limit, a pipe whose reader is gone, or a
        file on a full tmpfs (None when none can be mounted)."""
        args = [ARCMEND, *map(str, options), str(self.input)]
        if where == "closed pipe":
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            proc.stdout.close()
            _, err = proc.communicate(timeout=120)
            return proc.returncode, err
        if where == "full tmpfs":
            mount = self.mount_small_tmpfs()
            if mount is None:
                return None
            target = mount / "text"
        else:
            target = Path("/dev/full") if where == "/dev/full" else self.dir / "text"
        limit = {"preexec_fn": limit_text_size} if where == "file size limit" else {}
        with open(target, "wb") as out:
            result = subprocess.run(args, stdout=out, stderr=subprocess.PIPE, timeout=120, **limit)
        return result.returncode, result.stderr

    def mount_small_tmpfs(self):
        mount = self.dir / "small"
        if mount.is_mount():
            return mount
        if os.geteuid() != 0:
            return None
        mount.mkdir(exist_ok=True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(mount)],
                          capture_output=True).returncode != 0:
            return None
        return mount

    def test_standard_output_that_fails(self):
        # With the archive or the report on standard output, any failed
        # write fails the run. The text lines stop quietly for a reader that
        # went away (test_standard_output_closed_early); for any other
        # failure the repair completes and the exit status says 1. Every row
        # writes more than the 1 KiB limit and the 16 KiB tmpfs hold; a report
        # of a few entries is held in memory, away from the limit.
        full = "No space left on device"
        many, few = 1500, 5
        cases = [
            ("/dev/full", [], many, "Cannot write to standard output: " + full, True),
            ("full tmpfs", [], many, "Cannot write to standard output: " + full, True),
            ("file size limit", ["-n"], many,
             "Cannot write to standard output: File too large", False),
            ("/dev/full", ["-n", "--report", "-"], many,
             "Cannot write the report to standard output: " + full, False),
            ("full tmpfs", ["-n", "--report", "-"], many,
             "Cannot write the report to standard output: " + full, False),
            ("file size limit", ["-n", "--report", "-"], few,
             "Cannot write the report to standard output: File too large", False),
            ("closed pipe", ["-n", "--report", "-"], many,
             "Cannot write the report to standard output: Broken pipe", False),
            ("/dev/full", ["-o", "-"], many,
             "Cannot write to file standard output: " + full, False),
            ("closed pipe", ["-o", "-"], many,
             "Cannot write to file standard output: Broken pipe", False),
        ]
        for where, options, entries, message, repaired in cases:
            with self.subTest(where=where, options=options):
                self.many_entries(entries)
                self.output.write_bytes(EARLIER)
                outcome = self.run_into(where, options)
                if outcome is None:
                    continue  # no tmpfs here; the file-size rows stand in for it
                code, err = outcome
                self.assertEqual(code, 1, err)
                self.assertTrue(err.decode().endswith("arcmend: " + message + ".\n"), err)
                if repaired:
                    self.assertEqual(len(zipfile.ZipFile(self.output).namelist()), entries)
                else:
                    self.assertEqual(self.output.read_bytes(), EARLIER)

    def test_full_file_system(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        mount = self.dir / "small"
        mount.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)],
                          capture_output=True).returncode != 0:
            self.skipTest("this machine does not allow a tmpfs mount")
        try:
            out = mount / "in_fixed.zip"
            out.write_bytes(EARLIER)
            result = self.run_arcmend("-o", out, self.input)
            self.assert_fails(result, out, "No space left on device", mount)
            self.assertEqual(out.read_bytes(), EARLIER)
        finally:
            subprocess.run(["umount", str(mount)], check=True)

    def test_short_inputs_complete_with_empty_output(self):
        for length in [0, 1, 4, 29, 30]:
            with self.subTest(length=length):
                # Begins with a local header signature where there is room.
                self.input.write_bytes(local_header(b"a")[:length])
                self.output.write_bytes(EARLIER)
                result = self.run_arcmend(self.input)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.endswith(b"\n0 out of 0 files were OK\n"))
                self.assertEqual(self.output.read_bytes(), b"")
                self.assertEqual([p for p in self.dir.iterdir() if p.name.startswith(".")], [])


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
