#!/usr/bin/env python3
"""arcmend --verify, -v, --report and -j: verdicts on the entries' data, the
JSON report read back and held to the text lines, several archives at once.

Usage: test_verify.py PATH_TO_ARCMEND
"""
import bz2
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import FolderCase, local_header  # noqa: E402

ARCMEND = None


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def entry(name, data, method=0, crc=None, size=None, flags=0, extra=b""):
    """A local part written by hand: data as stored, CRC and size as given."""
    raw = data if size is None else b""
    crc = zlib.crc32(raw) if crc is None else crc
    size = len(raw) if size is None else size
    return local_header(name, len(data), size, version=20, flags=flags, method=method,
                        mod_date=0x5A21, crc=crc, extra=extra) + data


TEXT = b"".join(b"line %d of the text\n" % (i * 7919 % 1000) for i in range(3000))


def run(*args):
    return subprocess.run([ARCMEND, *args], capture_output=True, timeout=120)


class Verify(FolderCase):
    def setUp(self):
        super().setUp()
        crc = zlib.crc32(TEXT)
        parts = [
            entry(b"good.txt", deflate(TEXT), 8, crc, len(TEXT)),
            entry(b"wrong-crc.txt", TEXT, 0, crc ^ 1, len(TEXT)),
            entry(b"bad-deflate.txt", b"\x07" + deflate(TEXT), 8, crc, len(TEXT)),
            entry(b"cut.bz2", bz2.compress(TEXT)[:500], 12, crc, len(TEXT)),
            entry(b"secret.txt", b"\0" * 12 + TEXT, 0, crc, len(TEXT), flags=1),
            entry(b"deflate64.bin", deflate(TEXT), 9, crc, len(TEXT)),
            entry(b"bad-extra.txt", TEXT, 0, crc, len(TEXT), extra=b"UT\x40\x00\x01"),
            entry(b"stored.txt", TEXT, 0, crc, len(TEXT)),
        ]
        self.archive = self.path("bad.zip")
        with open(self.archive, "wb") as f:
            f.write(b"".join(parts))

    def lines(self, stdout):
        """The entry lines: after the opening lines, which end with an empty
        one (a dry run's have no "Fixed File:" line), before the summary."""
        lines = stdout.decode().split("\n")
        return lines[lines.index("") + 1:-3]

    def test_without_verify_every_entry_seems_ok(self):
        result = run("-n", self.archive)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.endswith(b"\n8 out of 8 files were OK\n"))

    def test_bad_data_is_corrupted_and_left_out(self):
        result = run("--verify", self.archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.lines(result.stdout), [
            "good.txt\t seems to be OK",
            "wrong-crc.txt\t is corrupted",
            "bad-deflate.txt\t is corrupted",
            "cut.bz2\t is corrupted",
            "secret.txt\t seems to be OK",
            "deflate64.bin\t seems to be OK",
            "bad-extra.txt\t seems to be OK",
            "stored.txt\t seems to be OK",
        ])
        self.assertTrue(result.stdout.endswith(b"\n\n5 out of 8 files were OK\n"))
        with zipfile.ZipFile(self.path("bad_fixed.zip")) as z:
            self.assertEqual(z.namelist(), ["good.txt", "secret.txt", "deflate64.bin",
                                            "bad-extra.txt", "stored.txt"])
            for name in ("good.txt", "bad-extra.txt", "stored.txt"):
                self.assertEqual(z.read(name), TEXT)

    def test_verbose_says_why(self):
        result = run("--verify", "-v", "-n", self.archive)
        lines = self.lines(result.stdout)
        expected = [
            ("good.txt\t seems to be OK", None),
            ("wrong-crc.txt\t is corrupted", "crc-mismatch"),
            ("bad-deflate.txt\t is corrupted", "data-does-not-decode"),
            ("cut.bz2\t is corrupted", "data-does-not-decode"),
            ("secret.txt\t seems to be OK", "encrypted"),
            ("deflate64.bin\t seems to be OK", "method-not-supported"),
            ("bad-extra.txt\t seems to be OK", "extra-field-unparsed"),
            ("stored.txt\t seems to be OK", None),
        ]
        self.assertEqual(len(lines), len(expected))
        for line, (start, code) in zip(lines, expected):
            if code is None:
                self.assertEqual(line, start)
            else:
                self.assertTrue(line.startswith(start + " (" + code + ": "), line)

    def test_report_agrees_with_the_text_lines(self):
        missing = self.path("missing.zip")
        text = run("--verify", "-n", self.archive, missing)
        report = run("--verify", "-n", "--report", self.path("r.json"), self.archive, missing)
        self.assertEqual(report.stdout, text.stdout)
        self.assertEqual(report.returncode, 1)
        with open(self.path("r.json")) as f:
            data = json.load(f)
        self.assertTrue(data["verify"])
        first, second = data["archives"]
        self.assertEqual(first["input"], self.archive)
        self.assertIsNone(first["output"])
        self.assertTrue(first["completed"])
        self.assertIsNone(first["error"])
        got = [f"{e['name']}\t " + ("seems to be OK" if e["verdict"] == "ok" else "is corrupted")
               for e in first["entries"]]
        first_text = text.stdout[: text.stdout.index(b"Broken File: " + missing.encode())]
        self.assertEqual(got, self.lines(first_text))
        self.assertEqual(first["summary"], {"found": 8, "ok": 5, "corrupted": 3, "verified": 3,
                                            "not_checked": 2})
        good, wrong = first["entries"][0], first["entries"][1]
        self.assertEqual((good["offset"], good["method"], good["checked"], good["reason"]),
                         (0, 8, True, "verified"))
        self.assertEqual(good["crc32"], "%08x" % zlib.crc32(TEXT))
        self.assertEqual(good["uncompressed_size"], len(TEXT))
        self.assertEqual(wrong["reason"], "crc-mismatch")
        self.assertIn("recorded", wrong["detail"])
        bad_extra = first["entries"][6]
        self.assertEqual((bad_extra["verdict"], bad_extra["reason"]), ("ok", "verified"))
        self.assertEqual([w["code"] for w in bad_extra["warnings"]], ["extra-field-unparsed"])
        self.assertNotIn("warnings", good)
        self.assertFalse(second["completed"])
        self.assertEqual(b"arcmend: 3 corrupted entries hold %d bytes of their data; --partial "
                         b"gives back what can be read of them\n" % (len(TEXT) + len(deflate(TEXT)) + 1 + 500)
                         + f"arcmend: {second['error']}\n".encode(), text.stderr)

    def test_a_name_flagged_utf8_that_is_not_keeps_its_entry(self):
        # zipfile refuses the whole archive over such a name while its flag
        # stands; the repair clears it in the central header.
        name = b"caf\x82.txt"
        with open(self.path("names.zip"), "wb") as f:
            f.write(entry(name, TEXT, flags=0x0800) + entry(b"next.txt", TEXT))
        for args in ((), ("--verify",)):
            with self.subTest(args=args):
                out = self.path("names_fixed.zip")
                result = run(*args, "-v", "--report", self.path("r.json"), self.path("names.zip"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(name + b"\t seems to be OK (name-not-utf8: ", result.stdout)
                # Its local header, copied as it was, still holds the flag,
                # which zipfile checks only when that entry is read.
                with zipfile.ZipFile(out) as z:
                    self.assertEqual(z.namelist(), [name.decode("cp437"), "next.txt"])
                    self.assertEqual(z.read("next.txt"), TEXT)
                with open(self.path("r.json")) as f:
                    first, second = json.load(f)["archives"][0]["entries"]
                self.assertEqual([w["code"] for w in first["warnings"]], ["name-not-utf8"])
                self.assertNotIn("warnings", second)

    def test_a_report_that_cannot_be_written_fails_the_run(self):
        where = self.path("no-folder/r.json")
        result = run("-n", "--report", where, self.archive)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         f"arcmend: Cannot create file {where}: No such file or directory.\n".encode())
        self.assertTrue(result.stdout.endswith(b"\n8 out of 8 files were OK\n"))

    def test_standard_streams(self):
        with open(self.archive, "rb") as f:
            data = f.read()
        piped = subprocess.run([ARCMEND, "--verify", "-o", "-", "-"], input=data,
                               capture_output=True, timeout=60)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        run("--verify", "-o", self.path("file.zip"), self.archive)
        with open(self.path("file.zip"), "rb") as f:
            self.assertEqual(piped.stdout, f.read())
        self.assertIn(b"\n5 out of 8 files were OK\n", piped.stderr)
        both = subprocess.run([ARCMEND, "--report", "-", "-o", "-", "-"], input=data,
                              capture_output=True, timeout=60)
        self.assertEqual(both.returncode, 2)

    def test_report_to_standard_output_replaces_the_text(self):
        with open(self.path("names.zip"), "wb") as f:
            f.write(entry(b"caf\x82.txt", b"x") + b"\0" * 40)
        result = run("--report", "-", "-n", self.path("names.zip"))
        self.assertEqual(result.returncode, 0)
        data = json.loads(result.stdout)
        (only,) = data["archives"][0]["entries"]
        self.assertEqual(only["name_hex"], b"caf\x82.txt".hex())
        self.assertEqual(only["name"], "caf\ufffd.txt")
        self.assertEqual((only["reason"], only["checked"], only["check"]), ("sound", False, "headers"))
        self.assertFalse(data["verify"])

    def test_a_bomb_is_judged_from_its_sizes_alone(self):
        # A recorded size one byte past what deflate can make of the data is
        # dropped before any decoding, so the report names no decoder.
        data = deflate(b"\0" * 100000)
        with open(self.path("bomb.zip"), "wb") as f:
            f.write(entry(b"bomb.bin", data, 8, 0, 1032 * len(data) + 1))
        result = run("--verify", "-v", "-n", "--report", self.path("r.json"), self.path("bomb.zip"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"\nbomb.bin\t is corrupted (expands-too-far: ", result.stdout)
        with open(self.path("r.json")) as f:
            (bomb,) = json.load(f)["archives"][0]["entries"]
        self.assertEqual((bomb["verdict"], bomb["reason"], bomb["checked"], bomb["check"]),
                         ("corrupted", "expands-too-far", False, "headers"))

    def test_several_archives_at_once_keep_their_order(self):
        archives = []
        for i in range(6):
            name = self.path(f"a{i}.zip")
            with open(name, "wb") as f:
                f.write(entry(b"n%d" % i, TEXT[: 1000 * (6 - i)]) * (i + 1) + entry(b"x", TEXT, crc=1))
            archives.append(name)
        archives.insert(3, self.path("missing.zip"))
        one = run("--verify", "-j", "1", *archives)
        self.assertEqual(one.returncode, 1)
        self.assertEqual(one.stderr.count(b"arcmend: Cannot"), 1)
        alone = b"".join(run("--verify", a).stdout for a in archives)
        for jobs in ("4", "7"):
            with self.subTest(jobs=jobs):
                many = run("--verify", "-j", jobs, *archives)
                self.assertEqual(many.returncode, 1)
                self.assertEqual(many.stdout, alone)
                self.assertEqual(many.stderr, one.stderr)
        self.assertEqual(run("-j", "0", self.archive).returncode, 2)

    def test_an_interrupt_stops_a_fifo_among_several_archives(self):
        # Inputs that may block are read on the main thread, one after
        # another, so that SIGINT cuts the wait for the FIFO short and the
        # archive after it never starts.
        fifo = self.path("fifo.zip")
        os.mkfifo(fifo)
        with open(self.path("after.zip"), "wb") as f:
            f.write(entry(b"x", TEXT[:100]))
        proc = subprocess.Popen([ARCMEND, "--verify", "-j", "4", fifo, self.path("after.zip")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(fifo, "wb"):  # returns once arcmend has opened the FIFO
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 128 + signal.SIGINT)
        self.assertTrue(err.endswith(b"arcmend: interrupted\n"), err)
        self.assertNotIn(b"after.zip", out)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["after.zip", "bad.zip", "fifo.zip"])

    def test_an_output_that_another_archive_writes_or_reads_is_refused(self):
        # Outputs and inputs are told apart by the file they are, not by
        # their names, so that no repair depends on the order the runs take:
        # the archive whose output is taken fails, naming the other one.
        cases = [
            (["same.zip", "same.exe", "same.bin"],
             [b"same.exe: its output same_fixed.zip is also the output of same.zip",
              b"same.bin: its output same_fixed.zip is also the output of same.zip"],
             {"same_fixed.zip": ["from0"]}),
            (["a.exe", "./a.zip"],
             [b"./a.zip: its output ./a_fixed.zip is also the output of a.exe"],
             {"a_fixed.zip": ["from0"]}),
            (["a.zip", "a_fixed.zip"],
             [b"a.zip: its output a_fixed.zip is the archive a_fixed.zip, given too"],
             {"a_fixed_fixed.zip": ["from1"]}),
        ]
        for names, refusals, outputs in cases:
            for jobs in ("1", "3"):
                with self.subTest(names=names, jobs=jobs):
                    for name in os.listdir(self.dir.name):
                        os.remove(self.path(name))
                    for i, name in enumerate(names):
                        with open(self.path(name), "wb") as f:
                            f.write(entry(b"from%d" % i, TEXT[:100]))
                    proc = subprocess.run([ARCMEND, "-j", jobs, *names], cwd=self.dir.name,
                                          capture_output=True, timeout=120)
                    self.assertEqual(proc.returncode, 1)
                    self.assertEqual(proc.stderr, b"".join(
                        b"arcmend: Cannot repair file " + r + b".\n" for r in refusals))
                    for output, entries in outputs.items():
                        with zipfile.ZipFile(self.path(output)) as z:
                            self.assertEqual(z.namelist(), entries)
                    for i, name in enumerate(names):
                        with open(self.path(name), "rb") as f:
                            self.assertEqual(f.read(), entry(b"from%d" % i, TEXT[:100]))
                    self.assertEqual(proc.stdout.count(b"1 out of 1 files were OK"),
                                     len(names) - len(refusals))


def peers():
    """The readers on this machine that test an archive's data: argv before the path."""
    found = []
    if shutil.which("7z"):
        found.append(["7z", "t", "-bd"])
    if shutil.which("unzip"):
        found.append(["unzip", "-tq"])
    return found


class Peers(FolderCase):
    """Damage like that which made other readers reject entries ArcMend kept:
    after --verify, the readers accept every entry that arcmend verified."""

    def archive(self, rng):
        out = io.BytesIO()
        methods = [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA]
        with zipfile.ZipFile(out, "w") as z:
            for i in range(24):
                start = rng.randrange(len(TEXT) - 9000)
                data = TEXT[start:start + rng.randint(1000, 9000)] + rng.randbytes(rng.randint(0, 300))
                z.writestr(zipfile.ZipInfo("f%02d.txt" % i, (2020, 1, 1, 0, 0, 0)), data,
                           methods[i % len(methods)])
        data = out.getvalue()
        return data[: data.find(b"PK\x01\x02")]

    def test_verified_entries_pass_the_other_readers(self):
        rng = random.Random(9)
        dropped_by_verify = 0
        peer_runs = 0
        for trial in range(6):
            with self.subTest(trial=trial):
                data = bytearray(self.archive(rng))
                for _ in range(3):  # 64 damaged bytes, three times
                    at = rng.randrange(len(data) - 64)
                    data[at:at + 64] = rng.randbytes(64)
                broken = self.path("t%d.zip" % trial)
                with open(broken, "wb") as f:
                    f.write(data)
                report = self.path("t%d.json" % trial)
                result = run("--verify", "-q", "--report", report, broken)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(report) as f:
                    entries = json.load(f)["archives"][0]["entries"]
                verified = [e["name"] for e in entries if e["reason"] == "verified"]
                dropped_by_verify += sum(e["checked"] and e["verdict"] == "corrupted"
                                         for e in entries)
                fixed = self.path("t%d_fixed.zip" % trial)
                with zipfile.ZipFile(fixed) as z:
                    for name in verified:
                        z.read(name)  # raises on a bad CRC-32 or stream
                unchecked = [e for e in entries if e["verdict"] == "ok" and not e["checked"]]
                if unchecked:
                    continue  # the readers would stumble on the entries nobody could check
                for peer in peers():
                    peer_runs += 1
                    tested = subprocess.run(peer + [fixed], capture_output=True)
                    # Debian's unzip skips LZMA entries (exit 81) but tests the rest.
                    skipped = tested.returncode == 81 and b"No errors detected" in tested.stdout
                    self.assertTrue(tested.returncode == 0 or skipped,
                                    (peer, tested.returncode, tested.stdout[-2000:]))
        # The damage hit data that the headers alone would have passed.
        self.assertGreater(dropped_by_verify, 0)
        if peers():
            self.assertGreater(peer_runs, 0)


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
