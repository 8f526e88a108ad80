#!/usr/bin/env python3
"""Times arcmend on hostile inputs whose cost must grow linearly with their size.

Generates, in a temporary folder that is removed afterwards (or in --data,
kept and reused), one series of inputs per case:

  stream-bzip2, stream-xz, stream-zstd
            a stream of 1 GiB of zeros (785 bytes of bzip2, about 150 KB of
            xz, about 33 KB of zstd) behind 1, 4 and 16 streamed (flag bit 3)
            local headers nested inside each other's extra fields, so that
            all share one data start, each with other flags; then a
            descriptor without signature and no central directory, so only
            the stream-end finder can say where the data ends. The
            descriptor holds the stream's CRC-32 and compressed size but an
            uncompressed size one too large: every header is dropped after
            its decode, and the next one is tried. zstd needs the `zstd`
            command; without it the case is left out.
  stream-deflate
            the same behind 128 nested headers, with 1, 4 and 16 MB of
            deflated zeros (1, 4 and 16 GiB).
  verify-stored
            `--verify` on 1, 4 and 16 MB of stored entries with 81-byte names
            (over 80 bytes: without a central directory only the data can
            confirm such a name, so the entry waits for its check and its
            bytes are still scanned), each one's data all the entries after
            it and the innermost one's few bytes; then a few bytes that are
            no record, so that no entry ends where a record or the input
            does.
  verify-deflated
            `--verify` on 1, 4 and 16 MB: 64, 256 and 1024 such entries,
            deflated, each one's data a stored block holding the next header
            and then the next one's data; the innermost holds 1, 4 and 16 GiB
            of deflated zeros, which every entry's check inflates.
  names-colliding
            intact archives (Python's zipfile) of 2^12 to 2^15 empty files
            whose 80-byte names share one FNV-1a-32 hash.
  names-ordinary
            the same with ordinary 80-byte names.

Each input is repaired with `arcmend -q -o OUT` (with --verify for the
verify cases), --runs times (once when a run takes over 10 s), each run
stopped after --timeout seconds; once an input times out, the larger ones of
its case are not run. The table gives, per input, the median wall time, the
CPU time (user and system, all threads) and the time per unit (per MB of
input, per header or per entry); then, per case, whether the time grows
linearly with the input's size: the wall time per input byte (time floored
at 0.05 s, where starting the program dominates) may at most double from
the smallest input to the largest. A case whose inputs barely grow (the
nested headers of one stream) is linear only when its time barely grows.

Needs: python3; the `zstd` command for stream-zstd. Disk: about 90 MB.
"""

import argparse
import bz2
import itertools
import lzma
import os
import random
import shutil
import statistics
import string
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

MB = 1 << 20
GiB = 1 << 30
ZEROS = bytes(16 * MB)


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# --------------------------------------------------------------- CRC-32 math

# CRC-32 is linear: the CRC of A followed by B comes from the CRCs of both
# and B's length (zlib's crc32_combine), so nested entries need no pass over
# the data of each.
CRC_POLY = 0xEDB88320


def mult_mod_p(a, b):
    m = 1 << 31
    p = 0
    while True:
        if a & m:
            p ^= b
            if a & (m - 1) == 0:
                return p
        m >>= 1
        b = (b >> 1) ^ CRC_POLY if b & 1 else b >> 1


X2N = [1 << 30]  # x^(2^k) mod p
for _ in range(63):
    X2N.append(mult_mod_p(X2N[-1], X2N[-1]))


def x_pow_bytes(n):
    """x^(8n) mod p: what appending n bytes does to a CRC."""
    p, k = 1 << 31, 3
    while n:
        if n & 1:
            p = mult_mod_p(X2N[k], p)
        n >>= 1
        k += 1
    return p


def crc_concat(crc_a, crc_b, shift_b):
    """CRC of A then B, shift_b = x_pow_bytes(len(B))."""
    return mult_mod_p(shift_b, crc_a) ^ crc_b


def crc_of_zeros(size):
    chunks, left = divmod(size, len(ZEROS))
    crc, per_chunk = 0, zlib.crc32(ZEROS)
    shift = x_pow_bytes(len(ZEROS))
    for _ in range(chunks):
        crc = crc_concat(crc, per_chunk, shift)
    return crc_concat(crc, zlib.crc32(ZEROS[:left]), x_pow_bytes(left))


# ------------------------------------------------------------------ records

METHOD = {"stored": 0, "deflate": 8, "bzip2": 12, "zstd": 93, "xz": 95}
VERSION = {"stored": 10, "deflate": 20, "bzip2": 46, "zstd": 63, "xz": 63}


def local_header(name, method, flags=0, crc=0, csize=0, usize=0, extra=b""):
    version = VERSION[method]
    if csize >= 0xFFFFFFFF or usize >= 0xFFFFFFFF:
        version = max(version, 45)  # ZIP64
    return (struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, METHOD[method], 0, 0x21,
                        crc, min(csize, 0xFFFFFFFF), min(usize, 0xFFFFFFFF), len(name),
                        len(extra)) + name + extra)


def extra_block(block_id, data):
    return struct.pack("<HH", block_id, len(data)) + data


def zip64_block(usize, csize):
    return extra_block(0x0001, struct.pack("<QQ", usize, csize))


def unsigned_descriptor(crc, csize, usize):
    if csize >= 0xFFFFFFFF or usize >= 0xFFFFFFFF:
        return struct.pack("<IQQ", crc, csize, usize)
    return struct.pack("<III", crc, csize, usize)


TRAILER = b"\nbytes that are no record\n"


# ------------------------------------------------------------ compressed data

def compressed_zeros(compressor, size):
    out = []
    for offset in range(0, size, len(ZEROS)):
        out.append(compressor.compress(ZEROS[:min(len(ZEROS), size - offset)]))
    out.append(compressor.flush())
    return b"".join(out)


def bzip2_gib():
    return compressed_zeros(bz2.BZ2Compressor(9), GiB)


def xz_gib():
    return compressed_zeros(lzma.LZMACompressor(lzma.FORMAT_XZ), GiB)


def zstd_gib():
    with tempfile.TemporaryFile() as out:
        zstd = subprocess.Popen(["zstd", "-q", "-c"], stdin=subprocess.PIPE, stdout=out)
        for _ in range(GiB // len(ZEROS)):
            zstd.stdin.write(ZEROS)
        zstd.stdin.close()
        if zstd.wait() != 0:
            raise SystemExit("zstd failed")
        out.seek(0)
        return out.read()


def deflated_zeros(gib):
    """Raw deflate of gib GiB of zeros: one GiB's blocks, ended by a full
    flush (which empties the window and aligns to a byte), repeated, then an
    empty final block."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    one = []
    for _ in range(GiB // len(ZEROS)):
        one.append(compressor.compress(ZEROS))
    one.append(compressor.flush(zlib.Z_FULL_FLUSH))
    return b"".join(one) * gib + compressor.flush(zlib.Z_FINISH)


# ------------------------------------------------------------------- inputs

FLAG_BITS = [1 << 1, 1 << 2, 1 << 4, 1 << 11, 1 << 12, 1 << 14, 1 << 15]


def nested_stream_headers(count, method):
    """count streamed headers, each but the innermost holding the next in an
    extra block, so that their data starts at one offset; flag bit 3 and
    other bits that make each header's flags its own."""
    assert count <= 1 << len(FLAG_BITS)
    inner = b""
    for i in reversed(range(count)):
        flags = 0x0008
        for bit, value in enumerate(FLAG_BITS):
            if i >> bit & 1:
                flags |= value
        inner = local_header(b"a", method, flags,
                             extra=extra_block(0x6666, inner) if inner else b"")
    return inner


def stream_input(count, method, stream, usize):
    crc = crc_of_zeros(usize)
    return (nested_stream_headers(count, method) + stream
            + unsigned_descriptor(crc, len(stream), usize + 1))


def long_name(i):
    return (b"nested-%08d-" % i).ljust(81, b"n")


INNERMOST = b"the innermost entry's data"


def stored_count(size):
    return (size - len(INNERMOST) - len(TRAILER)) // len(local_header(long_name(0), "stored"))


def verify_stored_input(size):
    """Stored entries, each one's data all the entries after it."""
    header_len = len(local_header(long_name(0), "stored"))
    count = stored_count(size)
    headers = []
    data_crc, data_len = zlib.crc32(INNERMOST), len(INNERMOST)
    shift = x_pow_bytes(data_len)
    per_header = x_pow_bytes(header_len)
    for i in reversed(range(count)):
        header = local_header(long_name(i), "stored", 0, data_crc, data_len, data_len)
        headers.append(header)
        data_crc = crc_concat(zlib.crc32(header), data_crc, shift)
        data_len += header_len
        shift = mult_mod_p(shift, per_header)
    headers.reverse()
    return b"".join(headers) + INNERMOST + TRAILER


def verify_deflated_input(gib, count):
    """Deflated entries: each one's data a stored block holding the next
    header, then that entry's data; the innermost one's gib GiB of zeros."""
    bomb = deflated_zeros(gib)
    usize, crc = gib * GiB, crc_of_zeros(gib * GiB)
    csize = len(bomb)
    shift = x_pow_bytes(usize)
    pieces = []
    for i in reversed(range(count)):
        header = local_header(long_name(i), "deflate", 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                              zip64_block(usize, csize))
        pieces.append(header)
        if i > 0:
            pieces.append(b"\x00" + struct.pack("<HH", len(header), len(header) ^ 0xFFFF))
        crc = crc_concat(zlib.crc32(header), crc, shift)
        shift = mult_mod_p(shift, x_pow_bytes(len(header)))
        usize += len(header)
        csize += 5 + len(header)
    pieces.reverse()
    return b"".join(pieces) + bomb + TRAILER


def fnv1a32(data, state=2166136261):
    for byte in data:
        state = ((state ^ byte) * 16777619) & 0xFFFFFFFF
    return state


def colliding_blocks(prefix, count, rng):
    """count pairs of 4-byte blocks, each pair taking the FNV-1a-32 state
    (after the prefix and one block of each earlier pair) to one state: any
    choice of one block per pair gives the same hash (found by the birthday
    bound, about 80,000 tries a pair)."""
    alphabet = (string.ascii_letters + string.digits).encode()
    state = fnv1a32(prefix)
    pairs = []
    while len(pairs) < count:
        seen = {}
        while True:
            block = bytes(rng.choice(alphabet) for _ in range(4))
            after = fnv1a32(block, state)
            other = seen.setdefault(after, block)
            if other != block:
                pairs.append((other, block))
                state = after
                break
    return pairs


COLLIDING_PREFIX = b"colliding/empty/file"


def colliding_names(bits, pairs):
    prefix = COLLIDING_PREFIX
    assert len(prefix) + 4 * len(pairs) == 80
    names = []
    for choice in itertools.islice(itertools.product((0, 1), repeat=len(pairs)), 1 << bits):
        names.append(prefix + b"".join(pair[c] for pair, c in zip(pairs, reversed(choice))))
    assert len({fnv1a32(name) for name in names}) == 1
    return names


def ordinary_names(bits):
    return [b"folder%03d/" % (i % 100) + b"n" * 55 + b"/file%06d.txt" % i
            for i in range(1 << bits)]


def empty_files_archive(path, names):
    with zipfile.ZipFile(path, "w") as archive:
        for name in names:
            archive.writestr(zipfile.ZipInfo(name.decode()), b"")


# --------------------------------------------------------------------- cases

CASES = ["stream-bzip2", "stream-xz", "stream-zstd", "stream-deflate", "verify-stored",
         "verify-deflated", "names-colliding", "names-ordinary"]


class Case:
    """A series of inputs: (label, count, path) per input, the options
    arcmend runs with, and the unit its time is shown per."""

    def __init__(self, name, options, unit):
        self.name, self.options, self.unit = name, options, unit
        self.inputs = []


def write(path, data):
    with open(path + ".part", "wb") as out:
        out.write(data)
    os.rename(path + ".part", path)


def make_cases(folder, only):
    def wanted(name):
        return not only or name in only

    rng = random.Random(20261222)
    cases = []
    streams = [("bzip2", bzip2_gib), ("xz", xz_gib)]
    if shutil.which("zstd"):
        streams.append(("zstd", zstd_gib))
    else:
        log("no zstd command: stream-zstd left out")
    for method, make in streams:
        case = Case("stream-" + method, [], "header")
        if wanted(case.name):
            stream = None
            for count in (1, 4, 16):
                path = os.path.join(folder, "stream-%s-%d.zip" % (method, count))
                if not os.path.exists(path):
                    if stream is None:
                        log("making %s of 1 GiB ..." % method)
                        stream = make()
                    write(path, stream_input(count, method, stream, GiB))
                case.inputs.append(("%d header%s" % (count, "s" * (count > 1)), count, path))
            cases.append(case)
    case = Case("stream-deflate", [], "MB")
    if wanted(case.name):
        for size in (1, 4, 16):
            path = os.path.join(folder, "stream-deflate-%dmb.zip" % size)
            if not os.path.exists(path):
                log("making %d GiB of deflated zeros ..." % size)
                write(path, stream_input(128, "deflate", deflated_zeros(size), size * GiB))
            case.inputs.append(("%d MB" % size, 128, path))
        cases.append(case)
    case = Case("verify-stored", ["--verify"], "MB")
    if wanted(case.name):
        for size in (1, 4, 16):
            path = os.path.join(folder, "verify-stored-%dmb.zip" % size)
            if not os.path.exists(path):
                log("making %d MB of nested stored entries ..." % size)
                write(path, verify_stored_input(size * MB))
            case.inputs.append(("%d MB" % size, stored_count(size * MB), path))
        cases.append(case)
    case = Case("verify-deflated", ["--verify"], "MB")
    if wanted(case.name):
        for size in (1, 4, 16):
            path = os.path.join(folder, "verify-deflated-%dmb.zip" % size)
            if not os.path.exists(path):
                log("making %d nested deflated entries over %d GiB ..." % (64 * size, size))
                write(path, verify_deflated_input(size, 64 * size))
            case.inputs.append(("%d MB" % size, 64 * size, path))
        cases.append(case)
    pairs = None
    for kind in ("colliding", "ordinary"):
        case = Case("names-" + kind, [], "entry")
        if wanted(case.name):
            for bits in range(12, 16):
                path = os.path.join(folder, "names-%s-%d.zip" % (kind, bits))
                if not os.path.exists(path):
                    log("making 2^%d empty files, %s names ..." % (bits, kind))
                    if kind == "colliding" and pairs is None:
                        pairs = colliding_blocks(COLLIDING_PREFIX, 15, rng)
                    names = (colliding_names(bits, pairs) if kind == "colliding"
                             else ordinary_names(bits))
                    empty_files_archive(path + ".part.zip", names)
                    os.rename(path + ".part.zip", path)
                case.inputs.append(("2^%d entries" % bits, 1 << bits, path))
            cases.append(case)
    return cases


# ------------------------------------------------------------------- timing

FLOOR = 0.05  # seconds: below this, starting the program dominates


def timed_run(argv, timeout):
    """Wall seconds, CPU seconds (user and system) and exit code of one run;
    None when it was stopped after timeout seconds."""
    begin = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() - begin > timeout:
            process.kill()
            os.wait4(process.pid, 0)
            process.returncode = -9
            return None
        time.sleep(0.002)
    elapsed = time.perf_counter() - begin
    process.returncode = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_utime + usage.ru_stime, process.returncode


def growth(rows):
    """How the cost per input byte changes from the smallest input to the
    largest: linear when it at most doubles."""
    first, last = rows[0], rows[-1]
    if first["wall"] is None:
        return "timed out already on the smallest input"
    size_ratio = last["bytes"] / first["bytes"]

    def per_byte(row):  # a run that timed out took the timeout at least
        return max(row["wall"] or row["timeout"], FLOOR) / row["bytes"]

    cost_ratio = per_byte(last) / per_byte(first)
    if last["wall"] is None:
        return "the largest input timed out: cost per byte x%.1f at least, %s" % (
            cost_ratio, "not linear" if cost_ratio > 2 else "not known")
    return "time x%.1f for input x%.1f, cost per byte x%.2f: %s" % (
        last["wall"] / first["wall"], size_ratio, cost_ratio,
        "linear" if cost_ratio <= 2 else "not linear")


def run_case(case, arcmend, work, runs, timeout):
    rows = []
    target = os.path.join(work, "out.zip")
    for label, count, path in case.inputs:
        row = {"label": label, "count": count, "bytes": os.path.getsize(path), "timeout": timeout,
               "wall": None, "cpu": None, "code": None}
        rows.append(row)
        if len(rows) > 1 and rows[-2]["wall"] is None:
            row["skipped"] = True  # a larger input would only time out again
            continue
        walls, cpus = [], []
        for _ in range(runs):
            if os.path.exists(target):
                os.unlink(target)
            result = timed_run([arcmend, "-q"] + case.options + ["-o", target, path], timeout)
            if result is None:
                walls = []
                break
            wall, cpu, row["code"] = result
            walls.append(wall)
            cpus.append(cpu)
            if wall > 10:
                break
        if walls:
            row["wall"], row["cpu"] = statistics.median(walls), statistics.median(cpus)
        log("%-16s %-14s %s" % (case.name, label,
                                "timed out" if row["wall"] is None else "%.3f s" % row["wall"]))
    return rows


def per_unit(case, row):
    if case.unit == "MB":
        return "%.3f s/MB" % (row["wall"] / (row["bytes"] / MB))
    if case.unit == "entry":
        return "%.1f us/entry" % (row["wall"] / row["count"] * 1e6)
    return "%.3f s/header" % (row["wall"] / row["count"])


def print_table(results, runs, timeout):
    print("Median of up to %d runs (one when a run takes over 10 s), each stopped after %.0f s.\n"
          % (runs, timeout))
    print("| case | input | bytes | count | seconds | CPU s | per unit | exit |")
    print("|---|---|---|---|---|---|---|---|")
    for case, rows in results:
        for row in rows:
            if row["wall"] is None:
                seconds = "not run" if row.get("skipped") else "timed out (%.0f s)" % timeout
                cells = [seconds, "-", "-", "-"]
            else:
                cells = ["%.3f" % row["wall"], "%.3f" % row["cpu"], per_unit(case, row),
                         "%d" % row["code"]]
            print("| %s | %s | %d | %d | %s |" % (case.name, row["label"], row["bytes"],
                                                  row["count"], " | ".join(cells)))
    print()
    for case, rows in results:
        print("- %s: %s" % (case.name, growth(rows)))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--arcmend", default=os.path.join(here, "..", "build", "arcmend"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds after which a run is stopped")
    parser.add_argument("--only", action="append", default=[], choices=CASES,
                        help="a case to run (repeat for more; default: all)")
    parser.add_argument("--data", default=None,
                        help="keep the inputs in this folder and reuse them on later runs")
    parser.add_argument("--generate-only", action="store_true",
                        help="make the inputs in --data and time nothing")
    parser.add_argument("--workdir", default=None, help="where to work (default: the system's)")
    args = parser.parse_args()
    if args.generate_only and not args.data:
        raise SystemExit("--generate-only needs --data")
    arcmend = os.path.abspath(args.arcmend)
    work = tempfile.mkdtemp(prefix="arcmend-hostile-", dir=args.workdir)
    try:
        folder = os.path.abspath(args.data) if args.data else work
        os.makedirs(folder, exist_ok=True)
        cases = make_cases(folder, args.only)
        if args.generate_only:
            return
        results = [(case, run_case(case, arcmend, work, args.runs, args.timeout))
                   for case in cases]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print_table(results, args.runs, args.timeout)


if __name__ == "__main__":
    main()
