#!/usr/bin/env python3
"""Counts what `arcmend --verify --partial`, `7z x` and `bsdtar -x` give back
of damaged entries, byte by byte at the byte's own offset.

Makes, in --work (a temporary folder, removed afterwards, when none is given),
from a fixed seed:
  random64-30/50/70  a 20 MiB file of mixed text and binary, deflated by
                     Info-ZIP zip, with 64 random bytes written over its data
                     at 30, 50 and 70% of the entry's compressed data;
  zero4k-30/50/70    the same archive with 4 KiB zeroed there instead;
  tree320            320 text and binary files (1 to 60 KB) zipped by Info-ZIP
                     zip, 4 KiB zeroed at 40% of the archive;
  bzip2              5 MB of text in one entry written by Python's zipfile
                     with ZIP_BZIP2 (blocks of 900 kB), 64 random bytes over
                     its data at 50%, inside one block;
  xz                 5 MB of mixed text and binary compressed by `xz
                     --block-size=1MiB` and stored in a ZIP as method 95, 64
                     random bytes over its data at 50%;
  first-block        the 20 MiB archive with 64 random bytes 1 KiB into the
                     entry's data, inside its first deflate block.

Each tool runs on each damaged archive; arcmend's repaired archive and its
companion are read with Python's zipfile. For every file that the damage
touches (its local header, name, extra field or data), and summed over them:
  own     the positions where the recovered file holds the original's byte;
  prefix  the longest run of the original's bytes from the file's start;
and for arcmend, "before": whether it gives back at least every byte that a
plain decode of the damaged data gives before it stops or goes wrong (its
correct prefix), which no recovery after the damage may cost.

Usage: partial_offsets.py [--arcmend PATH] [--work DIR] [--cases NAME ...]
                          [--seed N]
Needs: zip (Info-ZIP), xz, 7z (p7zip-full), bsdtar (libarchive-tools).
"""

import argparse
import bz2
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

MIB = 1 << 20
FIXED_TIME = (1_700_000_000, 1_700_000_000)
TOOLS = ("arcmend", "7z", "bsdtar")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ contents

def text(rng, size):
    words = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 10)))
             for _ in range(2000)]
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(words, k=rng.randint(4, 14))) + " %d\n" % rng.randint(0, 99999)
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def mixed(rng, size):
    """Text with binary runs between: random bytes, and tables of small
    integers, as executables and documents hold them."""
    pool = text(rng, 4 * MIB)
    parts = []
    total = 0
    while total < size:
        kind = rng.random()
        length = rng.randint(4096, 65536)
        if kind < 0.6:
            start = rng.randrange(len(pool) - length)
            part = pool[start:start + length]
        elif kind < 0.8:
            part = rng.randbytes(length)
        else:
            base = rng.randrange(1 << 20)
            part = b"".join(struct.pack("<I", base + 16 * i + rng.randrange(4))
                            for i in range(length // 4))
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:size]


# ------------------------------------------------------------------ archives

def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    os.utime(path, FIXED_TIME)


def info_zip(folder, archive, names):
    """Info-ZIP zip, deflated, of names inside folder, in that order."""
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run(["zip", "-q", "-X", archive, *names], cwd=folder, check=True)


def raw_zip(archive, name, method, data, content):
    """A one-entry archive of already compressed data under any method
    number, which zipfile cannot write itself."""
    name = name.encode()
    crc = zlib.crc32(content)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 0x5A21, crc,
                        len(data), len(content), len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, 0, 0x5A21, crc,
                          len(data), len(content), len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central),
                      len(local) + len(data), 0)
    with open(archive, "wb") as out:
        out.write(local + data + central + end)


def data_start(raw, info):
    """Where an entry's data begins, from its local header."""
    at = info.header_offset
    name_length, extra_length = struct.unpack_from("<HH", raw, at + 26)
    return at + 30 + name_length + extra_length


class Original:
    """An archive before damage: its bytes, its files and where each local
    part lies."""

    def __init__(self, path, contents):
        with open(path, "rb") as f:
            self.raw = f.read()
        self.contents = contents
        self.parts = {}
        self.methods = {}
        self.data = {}
        with zipfile.ZipFile(path) as archive:
            for info in archive.infolist():
                start = data_start(self.raw, info)
                self.parts[info.filename] = (info.header_offset, start + info.compress_size)
                self.data[info.filename] = (start, info.compress_size)
                self.methods[info.filename] = info.compress_type

    def damaged_files(self, at, length):
        return sorted(name for name, (start, end) in self.parts.items()
                      if start < at + length and at < end)


def damage(original, path, at, replacement):
    raw = bytearray(original.raw)
    raw[at:at + len(replacement)] = replacement
    with open(path, "wb") as out:
        out.write(raw)
    return original.damaged_files(at, len(replacement))


# ------------------------------------------------------------------ cases

class Case:
    def __init__(self, name, original, at, replacement):
        self.name = name
        self.original = original
        self.at = at
        self.replacement = replacement


def make_cases(work, seed, wanted):
    """The cases named in wanted; each group's data and damage come from a
    generator of its own, so that picking cases changes none of them."""
    cases = []
    src = os.path.join(work, "src")
    need = set(wanted)
    if need & {"random64-30", "random64-50", "random64-70", "zero4k-30", "zero4k-50",
               "zero4k-70", "first-block"}:
        log("making the 20 MiB file ...")
        rng = random.Random("%d big" % seed)
        content = mixed(rng, 20 * MIB)
        write_file(os.path.join(src, "big", "mixed.bin"), content)
        archive = os.path.join(work, "big.zip")
        info_zip(os.path.join(src, "big"), archive, ["mixed.bin"])
        original = Original(archive, {"mixed.bin": content})
        start, size = original.data["mixed.bin"]
        for share in (30, 50, 70):
            at = start + size * share // 100
            cases.append(Case("random64-%d" % share, original, at, rng.randbytes(64)))
            cases.append(Case("zero4k-%d" % share, original, at, bytes(4096)))
        cases.append(Case("first-block", original, start + 1024, rng.randbytes(64)))
    if "tree320" in need:
        log("making the 320-file tree ...")
        rng = random.Random("%d tree" % seed)
        contents = {}
        for i in range(320):
            name = "tree/d%02d/f%03d.%s" % (i % 16, i, "txt" if i % 4 else "bin")
            size = rng.randint(1000, 60000)
            contents[name] = text(rng, size) if i % 4 else mixed(rng, size)
            write_file(os.path.join(src, name), contents[name])
        archive = os.path.join(work, "tree.zip")
        info_zip(src, archive, sorted(contents))
        original = Original(archive, contents)
        cases.append(Case("tree320", original, len(original.raw) * 40 // 100, bytes(4096)))
    if "bzip2" in need:
        log("making the bzip2 entry ...")
        rng = random.Random("%d bzip2" % seed)
        content = text(rng, 5_000_000)
        archive = os.path.join(work, "bzip2.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_BZIP2) as z:
            z.writestr(zipfile.ZipInfo("text.txt", (2024, 1, 1, 0, 0, 0)), content,
                       compress_type=zipfile.ZIP_BZIP2)
        original = Original(archive, {"text.txt": content})
        start, size = original.data["text.txt"]
        cases.append(Case("bzip2", original, start + size // 2, rng.randbytes(64)))
    if "xz" in need:
        log("making the xz entry ...")
        rng = random.Random("%d xz" % seed)
        content = mixed(rng, 5 * MIB)
        packed = subprocess.run(["xz", "-c", "-6", "--block-size=1MiB"], input=content,
                                stdout=subprocess.PIPE, check=True).stdout
        archive = os.path.join(work, "xz.zip")
        raw_zip(archive, "mixed.bin", 95, packed, content)
        original = Original(archive, {"mixed.bin": content})
        start = original.data["mixed.bin"][0]
        cases.append(Case("xz", original, start + len(packed) // 2, rng.randbytes(64)))
    order = {name: i for i, name in enumerate(wanted)}
    return sorted((c for c in cases if c.name in order), key=lambda c: order[c.name])


# ------------------------------------------------------------------ tools

def run_quiet(command, cwd=None):
    subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_archive(path, files):
    if not os.path.exists(path):
        return
    try:
        with zipfile.ZipFile(path) as archive:
            for info in archive.infolist():
                try:
                    files[info.filename] = archive.read(info)
                except Exception:  # a method zipfile lacks, or a bad entry
                    pass
    except zipfile.BadZipFile:
        pass


def recovered(tool, arcmend, damaged, folder, names):
    """What tool gives back of names, by name (absent: nothing)."""
    os.makedirs(folder)
    files = {}
    if tool == "arcmend":
        output = os.path.join(folder, "fixed.zip")
        run_quiet([arcmend, "--verify", "--partial", "-q", damaged, "-o", output])
        read_archive(output, files)
        # The companion's entries are those the repaired archive lacks.
        companion = {}
        read_archive(os.path.join(folder, "fixed_partial.zip"), companion)
        for name, data in companion.items():
            files.setdefault(name, data)
    else:
        if tool == "7z":
            run_quiet(["7z", "x", "-y", "-o" + folder, damaged])
        else:
            run_quiet(["bsdtar", "-xf", damaged, "-C", folder])
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    files[name] = f.read()
    return {name: files[name] for name in names if name in files}


def own_and_prefix(got, want):
    """Bytes equal at their own offset, and the correct prefix's length."""
    n = min(len(got), len(want))
    if n == 0:
        return 0, 0
    diff = (int.from_bytes(got[:n], "little") ^ int.from_bytes(want[:n], "little")).to_bytes(
        n, "little")
    return diff.count(0), n - len(diff.lstrip(b"\0"))


def plain_decode(method, data):
    """A decode of the damaged data that stops at its first error."""
    if method == zipfile.ZIP_DEFLATED:
        decoder = zlib.decompressobj(-15)
    elif method == zipfile.ZIP_BZIP2:
        decoder = bz2.BZ2Decompressor()
    elif method == 95:
        decoder = lzma.LZMADecompressor(lzma.FORMAT_XZ)
    else:
        return data
    out = []
    for at in range(0, len(data), 1 << 12):
        try:
            out.append(decoder.decompress(data[at:at + (1 << 12)]))
        except (zlib.error, OSError, EOFError, lzma.LZMAError):
            break
    return b"".join(out)


def prefix_before_damage(case, name, damaged_raw):
    start, size = case.original.data[name]
    header_start, _ = case.original.parts[name]
    if case.at < start:
        return 0  # the header or name is damaged: nothing is owed
    decoded = plain_decode(case.original.methods[name], damaged_raw[start:start + size])
    return own_and_prefix(decoded, case.original.contents[name])[1]


def measure(case, arcmend, work):
    folder = os.path.join(work, "runs", case.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    damaged = os.path.join(folder, "damaged.zip")
    names = damage(case.original, damaged, case.at, case.replacement)
    with open(damaged, "rb") as f:
        damaged_raw = f.read()
    row = {"case": case.name, "files": len(names),
           "bytes": sum(len(case.original.contents[n]) for n in names)}
    for tool in TOOLS:
        files = recovered(tool, arcmend, damaged, os.path.join(folder, tool), names)
        own = prefix = 0
        before = True
        for name in names:
            got_own, got_prefix = own_and_prefix(files.get(name, b""),
                                                 case.original.contents[name])
            own += got_own
            prefix += got_prefix
            if tool == "arcmend":
                before = before and got_prefix >= prefix_before_damage(case, name, damaged_raw)
        row[tool] = (own, prefix)
        if tool == "arcmend":
            row["before"] = before
    shutil.rmtree(folder, ignore_errors=True)
    return row


def print_table(rows):
    print("| case | damaged files (bytes) | arcmend own / prefix | before the damage "
          "| 7z x own / prefix | bsdtar -x own / prefix |")
    print("| --- | --- | --- | --- | --- | --- |")
    for row in rows:
        cells = ["%s" % row["case"], "%d (%s)" % (row["files"], format(row["bytes"], ","))]
        for tool in TOOLS:
            own, prefix = row[tool]
            cells.append("%s / %s" % (format(own, ","), format(prefix, ",")))
            if tool == "arcmend":
                cells.append("yes" if row["before"] else "NO")
        print("| " + " | ".join(cells) + " |", flush=True)


CASES = ["random64-30", "random64-50", "random64-70", "zero4k-30", "zero4k-50", "zero4k-70",
         "tree320", "bzip2", "xz", "first-block"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--arcmend", default="build/arcmend")
    parser.add_argument("--work", help="folder for the archives (default: a temporary one)")
    parser.add_argument("--cases", nargs="+", choices=CASES, default=CASES)
    parser.add_argument("--seed", type=int, default=24)
    args = parser.parse_args()
    for tool in ("zip", "xz", "7z", "bsdtar"):
        if shutil.which(tool) is None:
            sys.exit("partial_offsets.py: %s is needed" % tool)
    arcmend = os.path.abspath(args.arcmend)
    work = args.work or tempfile.mkdtemp(prefix="partial_offsets.")
    os.makedirs(work, exist_ok=True)
    try:
        cases = make_cases(work, args.seed, args.cases)
        rows = []
        for case in cases:
            log("measuring %s ..." % case.name)
            rows.append(measure(case, arcmend, work))
        print_table(rows)
    finally:
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
