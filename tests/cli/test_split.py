#!/usr/bin/env python3
"""Split archives: the volumes of a set, found beside the one named, joined
into one repair.

Usage: test_split.py ARCMEND

A table of sets, each written by one writer: Info-ZIP `zip -s 64k` (with and
without ZIP64, -fz), `7z a -v64k`, a byte split of a whole archive (`split
-b 64k`, NAME.zip.001 ...) and a WinZip layout written here (NAME.Z01 ...
NAME.ZIP in capitals, volumes of 50000 bytes, which are no whole number of
pages). Each set is repaired whole (named by each of its volumes), with a
middle volume missing, with a volume cut in half, with the last volume
missing and with bytes overwritten inside a volume. Every output must be read
without error by zipfile, unzip, 7z and bsdtar, and every file in it must be
the file of that name that was archived; a whole set must give back every
file, and the same output whichever volume names it.
"""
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


def source_files():
    """About 500 KB of files: text that deflates, random bytes that do not,
    and one file larger than three volumes, so that entries span volumes."""
    rng = random.Random(25)
    files = {}
    for i in range(40):
        size = rng.randint(100, 20000)
        text = bytes(rng.choice(b"abcdefgh \n") for _ in range(size))
        files[f"src/f{i:02d}.txt"] = text + rng.randbytes(size // 4)
    files["src/big.bin"] = rng.randbytes(200000)
    return files


def zip_split(folder, extra=()):
    subprocess.run(["zip", "-q", "-r", *extra, "-s", "64k", "set.zip", "src"], cwd=folder,
                   check=True)
    numbered = sorted((n for n in os.listdir(folder) if n.startswith("set.z0")),
                      key=lambda n: int(n[5:]))
    return numbered + ["set.zip"]


def zip64_split(folder):
    return zip_split(folder, ["-fz"])


def sevenzip_split(folder):
    subprocess.run(["7z", "a", "-tzip", "-v64k", "set.zip", "src"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    return sorted(n for n in os.listdir(folder) if n.startswith("set.zip."))


def byte_split(folder):
    subprocess.run(["zip", "-q", "-r", "whole.zip", "src"], cwd=folder, check=True)
    subprocess.run(["split", "-b", "64k", "-d", "-a", "3", "--numeric-suffixes=1", "whole.zip",
                    "set.zip."], cwd=folder, check=True)
    os.remove(os.path.join(folder, "whole.zip"))
    return sorted(n for n in os.listdir(folder) if n.startswith("set.zip."))


def winzip_split(folder, volume_size=50000):
    """WinZip's layout: the split signature, the local parts cut into volumes
    SET.Z01 ..., and SET.ZIP with the central directory, whose headers give
    each entry's disk and its offset on that disk."""
    whole = os.path.join(folder, "whole.zip")
    with zipfile.ZipFile(whole, "w", zipfile.ZIP_DEFLATED) as archive:
        for root, _, names in sorted(os.walk(os.path.join(folder, "src"))):
            for name in sorted(names):
                path = os.path.join(root, name)
                archive.write(path, os.path.relpath(path, folder))
    data = open(whole, "rb").read()
    os.remove(whole)
    end = data.rindex(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    stream = b"PK\x07\x08" + data[:cd_offset]
    volumes = [stream[i:i + volume_size] for i in range(0, len(stream), volume_size)]
    directory = bytearray(data[cd_offset:cd_offset + cd_size])
    at = 0
    while at < len(directory):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", directory, at + 28)
        place = 4 + struct.unpack_from("<I", directory, at + 42)[0]
        struct.pack_into("<H", directory, at + 34, place // volume_size)
        struct.pack_into("<I", directory, at + 42, place % volume_size)
        at += 46 + name_len + extra_len + comment_len
    # The last piece of the local parts goes before the directory in SET.ZIP.
    tail = volumes.pop()
    last = len(volumes)
    end_record = struct.pack("<IHHHHIIH", 0x06054B50, last, last, count, count, cd_size,
                             len(tail), 0)
    names = []
    for number, volume in enumerate(volumes, 1):
        names.append(f"SET.Z{number:02d}")
        open(os.path.join(folder, names[-1]), "wb").write(volume)
    names.append("SET.ZIP")
    open(os.path.join(folder, "SET.ZIP"), "wb").write(tail + bytes(directory) + end_record)
    return names


WRITERS = {
    "zip": (zip_split, "set_fixed.zip"),
    "zip64": (zip64_split, "set_fixed.zip"),
    "7z": (sevenzip_split, "set_fixed.zip"),
    "split": (byte_split, "set_fixed.zip"),
    "winzip": (winzip_split, "SET_fixed.zip"),
}


def remove_middle(folder, volumes):
    os.remove(os.path.join(folder, volumes[len(volumes) // 2]))
    return volumes[len(volumes) // 2]


def cut_middle(folder, volumes):
    path = os.path.join(folder, volumes[len(volumes) // 2])
    os.truncate(path, os.path.getsize(path) // 2)
    return volumes[len(volumes) // 2]


def remove_last(folder, volumes):
    os.remove(os.path.join(folder, volumes[-1]))
    return volumes[-1]


def overwrite_inside(folder, volumes):
    path = os.path.join(folder, volumes[1])
    with open(path, "r+b") as volume:
        volume.seek(os.path.getsize(path) // 2)
        volume.write(b"\xAA" * 300)
    return volumes[1]


# Damage: what it does, the line the run must print of the volume it hit
# (None: no such line), and whether entries must be lost (a last volume may
# hold only the directory, which the scan does without).
DAMAGES = {
    "middle-missing": (remove_middle, "{} is missing: the entries in it are lost", True),
    "cut": (cut_middle, "{} is cut short: the entries past its end are lost", True),
    "last-missing": (remove_last, None, False),
    "overwritten": (overwrite_inside, None, True),
}


def run(args, cwd):
    return subprocess.run([ARCMEND, *args], cwd=cwd, capture_output=True)


class SplitSets(FolderCase):
    def make(self, writer):
        folder = self.path(writer)
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        self.files = source_files()
        for name, data in self.files.items():
            os.makedirs(os.path.join(folder, os.path.dirname(name)), exist_ok=True)
            open(os.path.join(folder, name), "wb").write(data)
        make, output = WRITERS[writer]
        volumes = make(folder)
        shutil.rmtree(os.path.join(folder, "src"))
        self.assertGreater(len(volumes), 3, volumes)
        return folder, volumes, output

    def read_back(self, archive, whole):
        """Every reader reads the archive without error; every file it holds
        is the archived file of its name, and a whole set's output holds all
        of them."""
        with zipfile.ZipFile(archive) as zipped:
            self.assertIsNone(zipped.testzip())
            names = [n for n in zipped.namelist() if not n.endswith("/")]
            for name in names:
                self.assertEqual(zipped.read(name), self.files[name], name)
        if whole:
            self.assertEqual(sorted(names), sorted(self.files))
        readers = {
            "unzip": lambda out: ["unzip", "-qq", "-o", archive, "-d", out],
            "7z": lambda out: ["7z", "x", "-y", "-o" + out, archive],
            "bsdtar": lambda out: ["bsdtar", "-xf", archive, "-C", out],
        }
        for reader, command in readers.items():
            out = self.path(reader + "-out")
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)
            result = subprocess.run(command(out), capture_output=True)
            self.assertEqual(result.returncode, 0, (reader, result.stderr))
            for name in names:
                with open(os.path.join(out, name), "rb") as extracted:
                    self.assertEqual(extracted.read(), self.files[name], (reader, name))
        return len(names)

    def test_whole_sets_by_each_volume(self):
        for writer in WRITERS:
            with self.subTest(writer=writer):
                folder, volumes, output = self.make(writer)
                first = None
                for volume in volumes:
                    result = run([volume], folder)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    lines = result.stdout.decode().splitlines()
                    self.assertEqual(lines[1:1 + len(volumes)],
                                     ["Volume: " + v for v in volumes])
                    got = open(os.path.join(folder, output), "rb").read()
                    if first is None:
                        first = got
                        self.read_back(os.path.join(folder, output), True)
                    self.assertEqual(got, first, volume)

    def test_damaged_sets(self):
        for writer in WRITERS:
            for damage, (apply, said, loses) in DAMAGES.items():
                with self.subTest(writer=writer, damage=damage):
                    folder, volumes, output = self.make(writer)
                    hit = apply(folder, volumes)
                    # Named by a volume that is still there.
                    named = volumes[0] if hit != volumes[0] else volumes[-1]
                    result = run(["--verify", named], folder)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if said:
                        self.assertIn(said.format(hit), result.stdout.decode())
                    kept = self.read_back(os.path.join(folder, output), False)
                    self.assertGreater(kept, 0)
                    self.assertLessEqual(kept, len(self.files) - loses)

    def test_one_run_per_set_and_volumes_none(self):
        folder, volumes, output = self.make("zip")
        result = run([volumes[0], volumes[-1], volumes[2]], folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().count("Broken File: "), 1)
        self.assertEqual(result.stdout.decode().splitlines()[0], "Broken File: set.zip")
        alone = run(["--volumes", "none", volumes[-1]], folder)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        self.assertNotIn(b"Volume: ", alone.stdout)
        # The last volume alone holds only the entries that begin in it.
        with zipfile.ZipFile(os.path.join(folder, output)) as zipped:
            self.assertLess(len(zipped.namelist()), len(self.files))

    def test_report_lists_the_volumes(self):
        import json
        folder, volumes, _ = self.make("split")
        remove_middle(folder, volumes)
        result = run(["-n", "--report", "-", volumes[0]], folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = json.loads(result.stdout)["archives"][0]["volumes"]
        self.assertEqual([v["path"] for v in listed], volumes)
        self.assertEqual([v["present"] for v in listed],
                         [v != volumes[len(volumes) // 2] for v in volumes])


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    for tool in ("zip", "unzip", "7z", "bsdtar", "split"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed")
            sys.exit(77)
    unittest.main()
