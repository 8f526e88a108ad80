#!/usr/bin/env python3
"""Archives past 4 GiB, damaged, repaired by arcmend and read back.

Usage: large_archives.py ARCMEND CASE WORKDIR

CASE is one of:
  zip             Info-ZIP zip into a file: a stored 4 GiB entry of zeros
                  between two small ones, so that its sizes and the last
                  entry's offset need ZIP64; central directory cut off.
  zipfile-stream  Python's zipfile with force_zip64 into an unseekable file:
                  the same entries with 24-byte data descriptors; central
                  directory cut off.
  jar             jar (Java's ZipOutputStream): the 4 GiB of zeros deflated,
                  ending with a 24-byte descriptor that no ZIP64 block
                  announces; central directory cut off.
  behind-zeros    a small archive that begins 4.5 GiB into a file of zeros
                  (a disk image): offsets past 4 GiB in the input.
  split           the archive of `zip`, whole, cut into volumes of 1 GiB by
                  `split -b` (big.zip.001 ...) and repaired by its first
                  volume: the joined input past 4 GiB, its directory a
                  witness.

The repaired archive must list every entry, and Python's zipfile (every CRC
read and checked) and `unzip -t` must find each one intact. The data is
zeros, sparse where the writer allows it. WORKDIR is emptied before the run
and removed after it, also when a check fails or the run is interrupted.
Exits 0 when every check passed, 77 when a tool or the disk space is
missing, 1 otherwise.
"""
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

BIG = 4100 << 20  # just past 4 GiB
CHUNK = 16 << 20
SMALL = {"first.txt": b"the first entry\n" * 100, "last.txt": b"the last entry, past 4 GiB\n"}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=900, **kwargs)


def zero_crc(size):
    crc = 0
    block = bytes(CHUNK)
    while size > 0:
        crc = zlib.crc32(block[:min(size, CHUNK)], crc)
        size -= CHUNK
    return crc


class UnseekableFile(io.RawIOBase):
    """A file written as a pipe would be: zipfile cannot seek back, so it
    writes a data descriptor after every entry."""

    def __init__(self, path):
        self.file = open(path, "wb")

    def writable(self):
        return True

    def write(self, b):
        return self.file.write(b)

    def close(self):
        self.file.close()
        super().close()


def write_zip(work: Path) -> Path:
    (work / "first.txt").write_bytes(SMALL["first.txt"])
    with open(work / "zeros.bin", "wb") as f:
        f.truncate(BIG)  # sparse
    (work / "last.txt").write_bytes(SMALL["last.txt"])
    result = run(["zip", "-q", "-0", "-X", "big.zip", "first.txt", "zeros.bin", "last.txt"],
                 cwd=work)
    if result.returncode != 0:
        raise RuntimeError(f"zip failed: {result.stderr.decode(errors='replace')}")
    (work / "zeros.bin").unlink()
    return work / "big.zip"


def write_jar(work: Path) -> Path:
    (work / "first.txt").write_bytes(SMALL["first.txt"])
    with open(work / "zeros.bin", "wb") as f:
        f.truncate(BIG)
    (work / "last.txt").write_bytes(SMALL["last.txt"])
    result = run(["jar", "cfM", "big.zip", "first.txt", "zeros.bin", "last.txt"], cwd=work)
    if result.returncode != 0:
        raise RuntimeError(f"jar failed: {result.stderr.decode(errors='replace')}")
    (work / "zeros.bin").unlink()
    return work / "big.zip"


def write_zipfile_stream(work: Path) -> Path:
    path = work / "big.zip"
    stream = UnseekableFile(path)
    with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("first.txt", SMALL["first.txt"])
        info = zipfile.ZipInfo("zeros.bin")
        info.compress_type = zipfile.ZIP_STORED
        with z.open(info, "w", force_zip64=True) as dest:
            block = bytes(CHUNK)
            for offset in range(0, BIG, CHUNK):
                dest.write(block[:min(CHUNK, BIG - offset)])
        with z.open("last.txt", "w", force_zip64=True) as dest:
            dest.write(SMALL["last.txt"])
    stream.close()
    return path


def cut_directory(path: Path):
    """Cuts the writer's central directory and end records off; returns the
    entries' names and CRCs from that directory."""
    with zipfile.ZipFile(path) as z:
        crcs = {i.filename: i.CRC for i in z.infolist()}
        start_dir = z.start_dir
    os.truncate(path, start_dir)
    return crcs


def write_behind_zeros(work: Path) -> Path:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in SMALL.items():
            z.writestr(name, data)
    path = work / "image.bin"
    with open(path, "wb") as f:
        f.truncate(BIG + (400 << 20))
        f.seek(0, os.SEEK_END)
        f.write(buf.getvalue())
    return path


def write_split(work: Path) -> Path:
    whole = write_zip(work)
    result = run(["split", "-b", "1G", "-d", "-a", "3", "--numeric-suffixes=1", whole.name,
                  whole.name + "."], cwd=work)
    if result.returncode != 0:
        raise RuntimeError(f"split failed: {result.stderr.decode(errors='replace')}")
    return whole


def check(arcmend, case, work: Path):
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL:", what)

    if case == "behind-zeros":
        damaged = write_behind_zeros(work)
        crcs = {name: zlib.crc32(data) for name, data in SMALL.items()}
    elif case == "split":
        whole = write_split(work)
        with zipfile.ZipFile(whole) as z:
            crcs = {i.filename: i.CRC for i in z.infolist()}
        whole.unlink()
        damaged = work / "big.zip.001"
    else:
        writers = {"zip": write_zip, "jar": write_jar, "zipfile-stream": write_zipfile_stream}
        damaged = writers[case](work)
        crcs = cut_directory(damaged)
        expect(crcs.get("zeros.bin") == zero_crc(BIG), "the writer's CRC of the zeros")
    print(f"--- {case}: {damaged.stat().st_size} bytes, entries {sorted(crcs)}")

    repaired = work / "repaired.zip"
    result = run([arcmend, "-q", "-o", str(repaired), str(damaged)])
    expect(result.returncode == 0, f"arcmend exit {result.returncode}: {result.stderr.decode()}")
    for volume in work.glob(damaged.name.removesuffix(".001") + "*"):
        if volume != repaired:
            volume.unlink()  # room for the readers
    if result.returncode != 0:
        return failures

    try:
        with zipfile.ZipFile(repaired) as z:
            infos = z.infolist()
            expect([i.filename for i in infos] == list(crcs), f"zipfile lists {z.namelist()}")
            for info in infos:
                expect(info.CRC == crcs.get(info.filename), f"zipfile: CRC of {info.filename}")
            expect(z.testzip() is None, "zipfile: testzip finds a bad entry")
            for name, data in SMALL.items():
                expect(z.read(name) == data, f"zipfile: {name} reads wrong")
    except Exception as error:  # any refusal of the archive is a failure
        expect(False, f"zipfile: {type(error).__name__}: {error}")

    result = run(["unzip", "-t", str(repaired)])
    out = (result.stdout + result.stderr).decode(errors="replace")
    expect(result.returncode == 0, f"unzip -t exit {result.returncode}:\n{out}")
    for name in crcs:
        expect(re.search(r"testing: " + re.escape(name) + r"\s+OK", out),
               f"unzip -t: {name} not tested OK:\n{out}")
    return failures


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ("zip", "jar", "zipfile-stream", "behind-zeros",
                                                   "split"):
        print(__doc__, file=sys.stderr)
        return 2
    arcmend, case, work = os.path.abspath(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    tools = {"zip": ["zip"], "jar": ["jar"], "split": ["zip", "split"]}.get(case, [])
    for tool in ["unzip"] + tools:
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} not installed")
            return 77
    shutil.rmtree(work, ignore_errors=True)  # what an interrupted run left
    work.mkdir(parents=True)
    # Written archive and repair at once, with room to spare.
    needed = 3 * BIG
    if shutil.disk_usage(work).free < needed:
        print(f"SKIP: fewer than {needed} bytes free in {work}")
        work.rmdir()
        return 77
    # A timeout's or a user's signal still removes the files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        failures = check(arcmend, case, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
