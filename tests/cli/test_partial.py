#!/usr/bin/env python3
"""arcmend --partial: the second archive of what dropped entries' data gives
back, one case per way an entry is dropped with the bytes expected back, the
archive read back by every reader at hand; the repair unchanged by it; the
line that tells of the data without it.

Usage: test_partial.py PATH_TO_ARCMEND
"""
import bz2
import json
import lzma
import os
import random
import shutil
import subprocess
import sys
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import FolderCase, inflate_as_far_as_it_goes, local_header  # noqa: E402

ARCMEND = None

# Text that compresses, long enough for several bzip2 blocks of 100 kB.
rng = random.Random(7)
CONTENT = b"".join(b"%06d %s\n" % (i, bytes(rng.choice(b"abcdefghij ") for _ in range(40)))
                   for i in range(12000))


def run(*args):
    return subprocess.run([ARCMEND, *args], capture_output=True, timeout=120)


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, capture_output=True,
                          check=True).stdout


def unzstd_as_far_as_it_goes(data):
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True).stdout


def entry(name, data, method, content, crc=None, cut=None):
    """A local part with the CRC and size of content and the data as given,
    or, with cut, only its first cut bytes."""
    crc = zlib.crc32(content) if crc is None else crc
    return local_header(name, len(data), len(content), version=20, method=method,
                        mod_date=0x5A21, crc=crc) + data[:cut]


def cut_off(name, data, method, content, fraction):
    return entry(name, data, method, content, cut=int(len(data) * fraction))


def streamed(name, data, method):
    """A streamed entry (flag bit 3) whose descriptor is lost: no sizes at all."""
    return local_header(name, 0, 0, version=20, flags=0x0008, method=method,
                        mod_date=0x5A21) + data


def damaged_in_the_middle(data):
    middle = len(data) // 2
    return data[:middle] + bytes(64) + data[middle + 64:]


def cases():
    """(name, local part, bytes expected back), each the last entry of its
    archive but for the CRC failure and the damage, whose sizes are whole."""
    half = len(CONTENT) // 2
    deflated = deflate(CONTENT)
    bzipped = bz2.compress(CONTENT, 1)
    xzed = lzma.compress(CONTENT, format=lzma.FORMAT_XZ)
    two_thirds = lambda data: data[: int(len(data) * 2 / 3)]  # noqa: E731
    rows = [
        ("stored cut off", cut_off(b"stored.txt", CONTENT, 0, CONTENT, 0.5), CONTENT[:half]),
        ("stored streamed, cut off", streamed(b"streamed.txt", CONTENT[:half], 0), CONTENT[:half]),
        ("deflated cut off", cut_off(b"deflated.txt", deflated, 8, CONTENT, 0.5),
         inflate_as_far_as_it_goes(deflated[: int(len(deflated) * 0.5)])),
        ("deflated streamed, cut off", streamed(b"dstream.txt", deflated[: len(deflated) // 3], 8),
         inflate_as_far_as_it_goes(deflated[: len(deflated) // 3])),
        ("bzip2 cut off", cut_off(b"b.txt", bzipped, 12, CONTENT, 2 / 3),
         bz2.BZ2Decompressor().decompress(two_thirds(bzipped))),
        ("xz cut off", cut_off(b"x.txt", xzed, 95, CONTENT, 2 / 3),
         lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(two_thirds(xzed))),
        ("deflate damaged in the middle",
         entry(b"damaged.txt", damaged_in_the_middle(deflated), 8, CONTENT),
         inflate_as_far_as_it_goes(damaged_in_the_middle(deflated))),
        ("CRC failure", entry(b"crc.txt", deflated, 8, CONTENT, crc=zlib.crc32(CONTENT) ^ 1),
         CONTENT),
    ]
    if shutil.which("zstd"):
        zstded = zstd(CONTENT)
        rows.append(("zstd cut off", cut_off(b"z.txt", zstded, 93, CONTENT, 2 / 3),
                     unzstd_as_far_as_it_goes(two_thirds(zstded))))
    return rows


def read_again():
    """The entries of cases() whose data goes on after the damage, by name,
    with the bytes before their damage: what follows may come back after
    them, and where the damage lies the decoder's own bytes may give way."""
    deflated = deflate(CONTENT)
    return {b"damaged.txt": inflate_as_far_as_it_goes(deflated[:len(deflated) // 2])}


def damaged_at(data, fraction, planted=b""):
    """64 random bytes at a share of the data, planted bytes among them."""
    at = int(len(data) * fraction)
    noise = bytes(random.Random(at).randrange(256) for _ in range(64))
    noise = noise[:8] + planted + noise[8 + len(planted):]
    return data[:at] + noise + data[at + 64:]


def resync_cases():
    """(what, local part): entries damaged inside their stream, with data
    after the damage that reads again."""
    rows = [
        ("bzip2 damaged in a middle block",
         entry(b"b.txt", damaged_at(bz2.compress(CONTENT, 1), 0.5), 12, CONTENT)),
        ("bzip2 with a false block start in the damage",
         entry(b"f.txt", damaged_at(bz2.compress(CONTENT, 1), 0.5, b"\x31\x41\x59\x26\x53\x59"),
               12, CONTENT)),
        ("deflate damaged in the middle", entry(b"d.txt", damaged_at(deflate(CONTENT), 0.5), 8,
                                                CONTENT)),
    ]
    if shutil.which("zstd"):
        third = len(CONTENT) // 3
        frames = b"".join(zstd(CONTENT[i:i + third]) for i in range(0, len(CONTENT), third))
        rows.append(("zstd damaged in its middle frame",
                     entry(b"z.txt", damaged_at(frames, 0.5), 93, CONTENT)))
    return rows


def readers_accept(test, path):
    """Every reader at hand tests the archive without a complaint."""
    with zipfile.ZipFile(path) as z:
        test.assertIsNone(z.testzip())
    for command in (["unzip", "-tqq", path], ["7z", "t", "-bso0", path], ["bsdtar", "-tf", path]):
        if shutil.which(command[0]):
            result = subprocess.run(command, capture_output=True, timeout=60)
            test.assertEqual(result.returncode, 0, (command, result.stdout, result.stderr))
            test.assertNotIn(b"rror", result.stderr + result.stdout, command)


class Partial(FolderCase):
    GOOD = entry(b"good.txt", b"kept", 0, b"kept")

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def test_each_dropped_entry_gives_back_its_bytes(self):
        for what, part, expected in cases():
            with self.subTest(what):
                self.assertGreater(len(expected), 1000)
                name = part[30:30 + int.from_bytes(part[26:28], "little")]
                archive = self.write("in.zip", self.GOOD + part)
                out = self.path("out.zip")
                result = run("--verify", "--partial", "-v", "-o", out, archive)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertIn(name + b"\t is corrupted (", result.stdout)
                partial = self.path("out_partial.zip")
                if name in read_again():
                    self.assertIn(b"%s\t given back: " % name, result.stdout)
                    with zipfile.ZipFile(partial) as z:
                        self.assertTrue(z.read(name.decode()).startswith(read_again()[name]))
                    continue
                self.assertIn(b"%s\t given back: %d bytes in %s\n" % (
                    name, len(expected), partial.encode()), result.stdout)
                with zipfile.ZipFile(partial) as z:
                    self.assertEqual(z.namelist(), [name.decode()])
                    self.assertEqual(z.read(name.decode()), expected)
                readers_accept(self, partial)
                with zipfile.ZipFile(out) as z:
                    self.assertEqual(z.namelist(), ["good.txt"])

    def test_what_lies_after_damage_comes_back_where_it_belongs(self):
        for what, part in resync_cases():
            with self.subTest(what):
                name = part[30:30 + int.from_bytes(part[26:28], "little")].decode()
                archive = self.write("in.zip", self.GOOD + part)
                report = self.path("r.json")
                result = run("--verify", "--partial", "-v", "--report", report, "-o",
                             self.path("out.zip"), archive)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(report) as f:
                    (given,) = json.load(f)["archives"][0]["given_back"]
                with zipfile.ZipFile(self.path("out_partial.zip")) as z:
                    back = z.read(name)
                self.assertEqual(given["bytes"], len(back))
                if "ranges" not in given:
                    self.assertTrue(what.startswith("deflate"), what)  # not read again here
                    continue
                self.assertIn(b"known bytes in %d pieces, unverified)" % len(given["ranges"]),
                              result.stdout)
                self.assertFalse(given["verified"])
                self.assertEqual(given["ranges"][0]["source"], "prefix")
                self.assertEqual(given["ranges"][-1]["source"], "placed-by-size")
                self.assertEqual(len(back), len(CONTENT))
                known = bytearray(back)
                for gaps_or_ranges in (given["gaps"], given["ranges"]):
                    spans = [(g["at"], g["at"] + g["length"]) for g in gaps_or_ranges]
                    self.assertEqual(spans, sorted(spans))
                    self.assertTrue(all(a[1] <= b[0] for a, b in zip(spans, spans[1:])), spans)
                    self.assertLessEqual(spans[-1][1] if spans else 0, len(back))
                original = bytearray(CONTENT)
                for g in given["gaps"]:
                    self.assertEqual(back[g["at"]:g["at"] + g["length"]], bytes(g["length"]))
                    original[g["at"]:g["at"] + g["length"]] = bytes(g["length"])
                for r in given["ranges"]:
                    if r["source"] != "prefix":  # the prefix runs on a little past the damage
                        self.assertEqual(known[r["at"]:r["at"] + r["length"]],
                                         original[r["from"]:r["to"]], r)
                self.assertGreater(given["known_bytes"], len(CONTENT) // 2)
                readers_accept(self, self.path("out_partial.zip"))

    def test_the_repair_is_the_same_with_or_without_it(self):
        # Entries whose sizes are whole, a streamed one that the next header
        # ends, and a cut-off one at the end.
        rows = cases()
        parts = [rows[6][1], rows[7][1], self.GOOD, rows[1][1], self.GOOD, rows[0][1]]
        archive = self.write("in.zip", b"".join(parts))
        plain = run("--verify", "-o", self.path("plain.zip"), archive)
        partial = run("--verify", "--partial", "-o", self.path("with.zip"), archive)
        self.assertEqual((plain.returncode, partial.returncode), (0, 0), partial.stderr)
        self.assertEqual(plain.stdout.replace(b"plain.zip", b"with.zip"), partial.stdout)
        with open(self.path("plain.zip"), "rb") as a, open(self.path("with.zip"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertIn(b"--partial gives back", plain.stderr)
        self.assertEqual(partial.stderr, b"")
        with zipfile.ZipFile(self.path("with_partial.zip")) as z:
            self.assertEqual(z.namelist(), ["damaged.txt", "crc.txt", "streamed.txt", "stored.txt"])
            self.assertEqual(z.read("streamed.txt"), rows[1][2])
            self.assertEqual(z.read("stored.txt"), rows[0][2])
        readers_accept(self, self.path("with_partial.zip"))

    def test_the_report_says_what_was_given_back_and_where(self):
        _, part, expected = cases()[2]
        archive = self.write("in.zip", self.GOOD + part)
        report = self.path("r.json")
        result = run("--partial", "--report", report, "-o", self.path("out.zip"), archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(report) as f:
            (data,) = json.load(f)["archives"]
        partial = self.path("out_partial.zip")
        self.assertEqual(data["partial_output"], partial)
        good, cut = data["entries"]
        self.assertEqual(data["given_back"],
                         [{"offset": cut["offset"], "name": cut["name"], "bytes": len(expected)}])

    def test_nothing_to_give_back_writes_nothing(self):
        archive = self.write("in.zip", self.GOOD + entry(b"cut.txt", b"", 0, CONTENT))
        result = run("--partial", "-v", archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["in.zip", "in_fixed.zip"])
        self.assertNotIn(b"given back", result.stdout)

    def test_names_and_refusals(self):
        _, part, _ = cases()[0]
        archive = self.write("cut", self.GOOD + part)
        self.assertEqual(run("--partial", archive).returncode, 0)
        self.assertTrue(os.path.exists(self.path("cut_fixed_partial.zip")))
        self.assertEqual(run("--partial", "-o", self.path("noext"), archive).returncode, 0)
        self.assertTrue(os.path.exists(self.path("noext_partial.zip")))
        before = sorted(os.listdir(self.dir.name))
        dry = run("--partial", "-n", archive)
        self.assertEqual(dry.returncode, 0)
        self.assertEqual(dry.stderr, b"")
        self.assertEqual(sorted(os.listdir(self.dir.name)), before)
        refused = run("--partial", "-o", "-", archive)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(b"--partial", refused.stderr)

    def test_its_archive_never_lands_on_a_file_in_use(self):
        # The partial output is an output like the others: refused, naming
        # both files, on an input, on the output or the report, through
        # links, with several archives at once, whatever order the runs take.
        damaged = self.GOOD + cases()[0][1]
        rows = [
            ("on a later archive", ["--partial", "x.zip", "x_fixed_partial.zip"],
             ["x.zip", "x_fixed_partial.zip"], {},
             b"Cannot repair file x.zip: its partial output x_fixed_partial.zip is the archive "
             b"x_fixed_partial.zip, given too",
             ["x_fixed_partial_fixed.zip", "x_fixed_partial_fixed_partial.zip"]),
            ("on the report", ["--report", "x_fixed_partial.zip", "--partial", "x.zip"],
             ["x.zip"], {},
             b"Cannot create file x_fixed_partial.zip: it is the partial output "
             b"x_fixed_partial.zip", []),
            ("on the output through a link", ["-o", "o.zip", "--partial", "x.zip"],
             ["x.zip", "o.zip"], {"o_partial.zip": "o.zip"},
             b"Cannot create file o_partial.zip: it is the output file o.zip", []),
            ("on what a later archive's output link leads to", ["--partial", "x.zip", "b.zip"],
             ["x.zip", "b.zip"], {"b_fixed.zip": "x_fixed_partial.zip"},
             b"Cannot repair file b.zip: its output b_fixed.zip is also the partial output of "
             b"x.zip", ["x_fixed.zip", "x_fixed_partial.zip"]),
        ]
        for what, args, files, links, refusal, made in rows:
            for jobs in ("1", "3"):
                with self.subTest(what, jobs=jobs):
                    for name in os.listdir(self.dir.name):
                        os.remove(self.path(name))
                    for name in files:
                        self.write(name, name.encode() + damaged)
                    for link, target in links.items():
                        os.symlink(target, self.path(link))
                    result = subprocess.run([ARCMEND, "-q", "-j", jobs, *args], cwd=self.dir.name,
                                            capture_output=True, timeout=120)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, b"arcmend: " + refusal + b".\n")
                    self.assertEqual(sorted(os.listdir(self.dir.name)),
                                     sorted(files + list(links) + made))
                    for name in files:
                        with open(self.path(name), "rb") as f:
                            self.assertEqual(f.read(), name.encode() + damaged, name)

    def test_without_it_one_line_tells_of_the_data(self):
        _, stored, _ = cases()[0]
        _, streamed_part, _ = cases()[1]
        archive = self.write("in.zip", self.GOOD + streamed_part + stored)
        result = run(archive)
        held = (len(streamed_part) - 30 - len(b"streamed.txt")) + (len(stored) - 30 - len(b"stored.txt"))
        self.assertEqual(result.stderr, b"arcmend: 2 corrupted entries hold %d bytes of their data; "
                                        b"--partial gives back what can be read of them\n" % held)
        quiet = run("-q", archive)
        self.assertEqual(quiet.stderr, b"")


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
