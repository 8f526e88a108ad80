#!/usr/bin/env python3
"""What the input's own directory and streams still tell: entries whose
local header is damaged, recovered under --verify, and descriptors without
their signature, found by the directory's size or the stream's end; read
back by zipfile, unzip and 7z.

Usage: test_witness.py PATH_TO_ARCMEND
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import FolderCase, local_header  # noqa: E402

ARCMEND = None


def run(*args):
    return subprocess.run([ARCMEND, *args], capture_output=True, timeout=60)


def raw_deflate(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def streamed_without_signature(name, data, method):
    """A streamed entry (flag bit 3) whose descriptor is the bare CRC-32 and
    sizes, as the format allows and some writers do."""
    stored = raw_deflate(data) if method == 8 else data
    descriptor = struct.pack("<III", zlib.crc32(data), len(stored), len(data))
    return local_header(name, 0, 0, version=20, flags=0x0008, method=method) + stored + descriptor


def central_header(name, data, method, offset, flags):
    stored = raw_deflate(data) if method == 8 else data
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, flags, method, 0, 0,
                       zlib.crc32(data), len(stored), len(data), len(name), 0, 0, 0, 0,
                       0o100644 << 16, offset) + name


def with_directory(parts):
    """Local parts, then a central directory of the (name, data, method,
    flags) each part was made from, and an end record."""
    body = b""
    directory = b""
    for local, (name, data, method, flags) in parts:
        directory += central_header(name, data, method, len(body), flags)
        body += local
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(parts), len(parts), len(directory),
                      len(body), 0)
    return body + directory + end


class Witness(FolderCase):
    def repair(self, archive, *options):
        source = self.path("in.zip")
        with open(source, "wb") as f:
            f.write(archive)
        output = self.path("out.zip")
        result = run(*options, "-v", source, "-o", output)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode("utf-8", "replace"), output

    def assertReadersAccept(self, output, names):
        with zipfile.ZipFile(output) as z:
            self.assertEqual(z.namelist(), names)
            self.assertIsNone(z.testzip())
        for command in (["unzip", "-tqq", output], ["7z", "t", output]):
            if shutil.which(command[0]):
                result = subprocess.run(command, capture_output=True)
                self.assertEqual(result.returncode, 0, (command, result.stdout, result.stderr))

    def test_damaged_local_headers_come_back_from_the_directory_under_verify(self):
        source = io.BytesIO()
        with zipfile.ZipFile(source, "w", zipfile.ZIP_DEFLATED) as z:
            for name in ("first.txt", "middle.txt", "last.txt"):
                z.writestr(name, (name * 200).encode())
        archive = bytearray(source.getvalue())
        middle = archive.find(b"PK\x03\x04", 1)
        for what, at in (("signature", middle), ("name", middle + 30)):
            with self.subTest(what):
                damaged = bytearray(archive)
                damaged[at] ^= 0x40 if what == "signature" else 0x7F
                plain, _ = self.repair(bytes(damaged))
                self.assertNotIn("middle.txt", plain)
                verified, output = self.repair(bytes(damaged), "--verify")
                self.assertIn("middle.txt\t seems to be OK (rebuilt-from-directory:", verified)
                # Reported once: in its header's place when the scan found
                # one, else after the others.
                self.assertNotIn("is corrupted", verified)
                self.assertIn("\n3 out of 3 files were OK\n", verified)
                lines = [line.split("\t")[0] for line in verified.splitlines() if "\t" in line]
                self.assertEqual(lines, ["first.txt", "middle.txt", "last.txt"] if what == "name"
                                 else ["first.txt", "last.txt", "middle.txt"])
                # Recovered entries come after those the scan kept.
                self.assertReadersAccept(output, ["first.txt", "last.txt", "middle.txt"])

    def test_descriptors_without_signature_are_found(self):
        text = b"streamed, and its descriptor has no signature " * 20
        cases = [
            # Deflated, and no directory: the stream's end says where it ends.
            ("deflated, no directory",
             streamed_without_signature(b"d1.txt", text, 8)
             + streamed_without_signature(b"d2.txt", text[::-1], 8),
             ["d1.txt", "d2.txt"]),
            # Stored: only the directory's size says where the data ends.
            ("stored, with its directory",
             with_directory([(streamed_without_signature(b"s.txt", text, 0),
                              (b"s.txt", text, 0, 0x0008))]),
             ["s.txt"]),
        ]
        for what, archive, names in cases:
            with self.subTest(what):
                lines, output = self.repair(archive)
                for name in names:
                    self.assertIn(name + "\t seems to be OK", lines)
                self.assertReadersAccept(output, names)


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main()
