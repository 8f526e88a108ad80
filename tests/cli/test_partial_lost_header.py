#!/usr/bin/env python3
"""arcmend --partial on an entry whose local header and first bytes of data
are zeroed while the central directory survives: the companion reads the
data again after the damage, under the central header's name and at the
entry's own offsets, unless that data would meet a kept entry.

Usage: test_partial_lost_header.py PATH_TO_ARCMEND
"""
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import FolderCase  # noqa: E402

ARCMEND = None

# Text that deflates into several blocks, so that blocks start after the damage.
rng = random.Random(24)
CONTENT = b"".join(b"%06d %s\n" % (i, bytes(rng.choice(b"abcdefghij ") for _ in range(40)))
                   for i in range(12000))
NAME = "d/lost.txt"
ZEROED = 2048  # bytes of the lost entry's data zeroed after its header


def run(*args):
    return subprocess.run([ARCMEND, *args], capture_output=True, timeout=120)


def archive_with_lost_header(recorded_offset=None):
    """Three deflated entries; the middle one's local header and the first
    ZEROED bytes of its data are zeroed. recorded_offset, when given, is the
    local header offset its central header records instead."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", CONTENT[:5000])
        z.writestr(NAME, CONTENT)
        z.writestr("c.txt", CONTENT[-5000:])
    raw = bytearray(buffer.getvalue())
    with zipfile.ZipFile(io.BytesIO(bytes(raw))) as z:
        info = z.getinfo(NAME)
    local = info.header_offset
    data = local + 30 + len(NAME.encode())
    raw[local:data + ZEROED] = bytes(data + ZEROED - local)
    if recorded_offset is not None:
        central = raw.index(b"PK\1\2")
        while raw[central + 46:central + 46 + len(NAME)] != NAME.encode():
            central = raw.index(b"PK\1\2", central + 4)
        raw[central + 42:central + 46] = struct.pack("<I", recorded_offset)
    return bytes(raw), local


def readers_accept(test, path):
    """Every reader at hand tests the archive without a complaint."""
    with zipfile.ZipFile(path) as z:
        test.assertIsNone(z.testzip())
    for command in (["unzip", "-tqq", path], ["7z", "t", "-bso0", path], ["bsdtar", "-tf", path]):
        if shutil.which(command[0]):
            result = subprocess.run(command, capture_output=True, timeout=60)
            test.assertEqual(result.returncode, 0, (command, result.stdout, result.stderr))
            test.assertNotIn(b"rror", result.stderr + result.stdout, command)


class LostLocalHeader(FolderCase):
    def repair(self, raw, *options):
        archive = self.path("in.zip")
        with open(archive, "wb") as f:
            f.write(raw)
        result = run("--verify", "-v", "--report", self.path("r.json"), *options, "-o",
                     self.path("out.zip"), archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("r.json")) as f:
            report = json.load(f)["archives"][0]
        with open(self.path("out.zip"), "rb") as f:
            out = f.read()
        return result, report, out

    def test_its_tail_comes_back_at_its_own_offsets_under_its_name(self):
        raw, local = archive_with_lost_header()
        without, _, plain = self.repair(raw)
        result, report, out = self.repair(raw, "--partial")
        self.assertEqual(out, plain)  # the repair is the same with or without it
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt", "c.txt"])
        (given,) = report["given_back"]
        self.assertEqual((given["name"], given["offset"]), (NAME, local))
        self.assertEqual(given["reason"], "local-header-lost")
        self.assertFalse(given["verified"])
        self.assertIn(b"%s\t given back: %d bytes in " % (NAME.encode(), len(CONTENT)),
                      result.stdout)
        self.assertIn(b"(local-header-lost: ", result.stdout)
        # Its line is the only one that --partial adds.
        added = [line for line in result.stdout.split(b"\n") if line.startswith(NAME.encode())]
        self.assertEqual(len(added), 1)
        self.assertEqual(result.stdout.replace(added[0] + b"\n", b""), without.stdout)
        with zipfile.ZipFile(self.path("out_partial.zip")) as z:
            self.assertEqual(z.namelist(), [NAME])
            back = z.read(NAME)
        self.assertEqual(len(back), len(CONTENT))
        self.assertEqual(given["ranges"][-1]["source"], "placed-by-size")
        original = bytearray(CONTENT)
        for gap in given["gaps"]:
            self.assertEqual(back[gap["at"]:gap["at"] + gap["length"]], bytes(gap["length"]))
            original[gap["at"]:gap["at"] + gap["length"]] = bytes(gap["length"])
        for piece in given["ranges"]:
            self.assertEqual(back[piece["at"]:piece["at"] + piece["length"]],
                             bytes(original[piece["from"]:piece["to"]]), piece)
        # Bytes copied from the lost window stay unknown: what is known is
        # the original's, and nothing else is.
        own = sum(1 for x, y in zip(back, CONTENT) if x == y)
        self.assertEqual(own, given["known_bytes"])
        self.assertGreater(own, len(CONTENT) // 3)
        readers_accept(self, self.path("out_partial.zip"))

    def test_data_that_would_meet_a_kept_entry_gives_nothing(self):
        # The directory puts the lost header inside a.txt, which is kept.
        raw, _ = archive_with_lost_header(recorded_offset=10)
        result, report, _ = self.repair(raw, "--partial")
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt", "c.txt"])
        self.assertEqual(report["given_back"], [])
        self.assertNotIn(b"given back", result.stdout)
        self.assertFalse(os.path.exists(self.path("out_partial.zip")))


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
