#!/usr/bin/env python3
"""Times arcmend side by side with `zip -FF` and `cp` on damaged archives.

Generates, in a temporary folder that is removed afterwards:
  mixed     about 1 GB of mixed files (random, text, small) zipped by Info-ZIP
            zip, its central directory cut off;
  stream    the same files zipped to a pipe, so that every entry has a data
            descriptor (flag bit 3), its central directory cut off;
  small     200,000 small deflated entries written by Python's zipfile, its
            central directory cut off;
  noentry   1 MB of random bytes holding no local header;
  big       a 6 GB archive written by Python's zipfile (a 5 GiB stored entry,
            whose sizes need ZIP64, and 1 GiB of others behind it, past
            4 GiB), its central directory cut off;
  minimal   1 GB of minimal entries (31 bytes each: a local header and a
            one-byte name, no data), 34.6 million of them, no directory: the
            records' memory per kept entry.

Every tool runs on every archive, in turn, --runs times (alternating, after a
sync, on a warm page cache); the table gives median wall times, their ratios
and the peak resident memory that /usr/bin/time reports. RSS counts the pages
of a mapped input that were touched; arcmend's anonymous memory is sampled
from /proc in one extra run and shown beside it.

A run that takes longer than --timeout seconds is stopped and shown as such.

With --verify it instead times checking an intact archive's data: the same ~1 GB
of files, every entry deflated by Python's zipfile, checked by
`arcmend --verify -n` (every core, and -j 1), `7z t`, `unzip -tq` and Python's
ZipFile.testzip(). Needs 7z (Debian package p7zip-full) as well.

With --limits it times the repairs against the machine's limit, the copy:
  tiny      1,000,000 entries of 10 to 200 bytes (every other one stored, the
            rest deflated) written by Python's zipfile, its central directory
            cut off: arcmend against cp and zip -FF;
  intact    the ~1 GB of files, every entry deflated, directory intact (the
            --verify archive): the plain repair, `--verify -o`, cp, 7z t and
            7z x;
  mixed3g   the mixed files at three times the scale (~3 GB) zipped by
            Info-ZIP zip, its central directory cut off: the plain repair,
            `--verify -o`, cp and zip -FF (7z tests no archive without its
            directory).
Each command's median wall time, its ratio to cp and its peak resident
memory, then the three ratios the repairs are held to. Needs 7z as well.

Needs: python3, zip, unzip, cp, /usr/bin/time (Debian package "time"). Disk: about
20 GB free in the temporary folder at the default scale.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

MB = 1 << 20


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ archives

def text_pool(rng, size):
    words = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 10)))
             for _ in range(3000)]
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(words, k=rng.randint(4, 14))) + " %d\n" % rng.randint(0, 99999)
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def make_tree(root, rng, scale):
    """Random (incompressible) files, text files and many small files."""
    pool = text_pool(rng, 8 * MB)
    os.makedirs(root)

    def write(name, data):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)

    budget = int(560 * MB * scale)
    i = 0
    while budget > 0:
        size = min(budget, int(2 ** rng.uniform(12, 25)))  # 4 KiB .. 32 MiB
        write("media/blob%04d.bin" % i, rng.randbytes(size))
        budget -= size
        i += 1
    budget = int(1000 * MB * scale)
    i = 0
    while budget > 0:
        size = min(budget, int(2 ** rng.uniform(12, 26)))
        parts = []
        left = size
        while left > 0:
            start = rng.randrange(len(pool) - MB)
            piece = pool[start:start + min(left, MB)]
            parts.append(piece)
            left -= len(piece)
        write("docs/text%04d.txt" % i, b"".join(parts))
        budget -= size
        i += 1
    for i in range(int(4000 * scale)):
        start = rng.randrange(len(pool) - 20000)
        write("src/part%02d/small%05d.c" % (i % 50, i), pool[start:start + rng.randint(100, 20000)])


def cut_central_directory(path):
    """Truncates a good archive where its central directory begins."""
    with zipfile.ZipFile(path) as archive:
        start = archive.start_dir
    os.truncate(path, start)


def make_archives(work, scale, rng):
    tree = os.path.join(work, "tree")
    log("generating files ...")
    make_tree(tree, rng, scale)
    archives = {}

    log("zip: mixed ...")
    mixed = os.path.join(work, "mixed.zip")
    subprocess.run(["zip", "-q", "-r", mixed, "."], cwd=tree, check=True)
    cut_central_directory(mixed)
    archives["mixed"] = mixed

    log("zip: stream ...")
    stream = os.path.join(work, "stream.zip")
    with open(stream, "wb") as out:
        zipper = subprocess.Popen(["zip", "-q", "-r", "-", "."], cwd=tree, stdout=subprocess.PIPE)
        shutil.copyfileobj(zipper.stdout, out, 4 * MB)
        if zipper.wait() != 0:
            raise SystemExit("zip to a pipe failed")
    cut_central_directory(stream)
    archives["stream"] = stream
    shutil.rmtree(tree)

    log("zipfile: small ...")
    small = os.path.join(work, "small.zip")
    pool = text_pool(rng, 4 * MB)
    with zipfile.ZipFile(small, "w", zipfile.ZIP_DEFLATED) as archive:
        for i in range(int(200000 * min(scale, 1.0))):
            start = rng.randrange(len(pool) - 4000)
            piece = rng.randbytes(rng.randint(150, 600)) + pool[start:start + rng.randint(400, 2400)]
            archive.writestr("dir%03d/file%06d.txt" % (i % 1000, i), piece)
    cut_central_directory(small)
    archives["small"] = small

    noentry = os.path.join(work, "noentry.bin")
    data = rng.randbytes(MB)
    while b"PK\x03\x04" in data:
        data = rng.randbytes(MB)
    with open(noentry, "wb") as out:
        out.write(data)
    archives["noentry"] = noentry

    log("zipfile: big ...")
    big = os.path.join(work, "big.zip")
    block = rng.randbytes(64 * MB)
    with zipfile.ZipFile(big, "w", zipfile.ZIP_STORED) as archive:
        for name, size in [("disk.img", int(5 * 1024 * MB * scale))] + [
                ("part%d.bin" % i, int(128 * MB * scale)) for i in range(8)]:
            with archive.open(zipfile.ZipInfo(name), "w", force_zip64=size > 0xFFFFFFFF) as dest:
                for offset in range(0, size, len(block)):
                    dest.write(block[:min(len(block), size - offset)])
    cut_central_directory(big)
    archives["big"] = big

    log("minimal ...")
    minimal = os.path.join(work, "minimal.zip")
    # Version 10, no flags, stored, a DOS time and date, zero CRC and sizes,
    # a name of one byte, no extra field.
    header = (b"PK\x03\x04" + (10).to_bytes(2, "little") + bytes(6) + (0x21).to_bytes(2, "little")
              + bytes(12) + (1).to_bytes(2, "little") + bytes(2) + b"a")
    assert len(header) == 31
    with open(minimal, "wb") as out:
        chunk = header * (32 * MB // len(header))
        for _ in range(int(1024 * MB * scale) // len(chunk)):
            out.write(chunk)
    archives["minimal"] = minimal
    return archives


def make_tiny(path, rng, count=1000000):
    """Tiny entries: 10 to 200 bytes of text each, stored and deflated in
    turn, the central directory cut off."""
    pool = text_pool(rng, 4 * MB)
    with zipfile.ZipFile(path + ".part", "w") as archive:
        for i in range(count):
            start = rng.randrange(len(pool) - 400)
            info = zipfile.ZipInfo("d%03d/f%06d.txt" % (i % 1000, i), (2024, 5, 17, 12, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if i % 2 == 0 else zipfile.ZIP_DEFLATED
            archive.writestr(info, pool[start:start + rng.randint(10, 200)])
    cut_central_directory(path + ".part")
    os.rename(path + ".part", path)


def make_mixed_cut(path, scale, rng):
    """The mixed files zipped by Info-ZIP zip, the central directory cut off."""
    tree = path + ".tree"
    shutil.rmtree(tree, ignore_errors=True)
    log("generating files ...")
    make_tree(tree, rng, scale)
    log("zip: %s ..." % os.path.basename(path))
    subprocess.run(["zip", "-q", "-r", path + ".part", "."], cwd=tree, check=True)
    shutil.rmtree(tree)
    cut_central_directory(path + ".part")
    os.rename(path + ".part", path)


def reuse_or_make(folder, scale, rng):
    names = {"mixed": "mixed.zip", "stream": "stream.zip", "small": "small.zip",
             "noentry": "noentry.bin", "big": "big.zip", "minimal": "minimal.zip"}
    paths = {shape: os.path.join(folder, name) for shape, name in names.items()}
    if all(os.path.exists(path) for path in paths.values()):
        return paths
    os.makedirs(folder, exist_ok=True)
    return make_archives(folder, scale, rng)


# --------------------------------------------------------------------- tools

def commands(tools, source, target):
    out = {}
    for name, binary in tools:
        out[name] = ([binary, "-q", "-o", target, source], None)
    # zip -FF asks whether an archive without an end record is single-disk.
    out["zip -FF"] = (["zip", "-FF", source, "--out", target], b"y\n")
    out["cp"] = (["cp", source, target], None)
    return out


def timed_run(argv, stdin, target, stats, timeout):
    """Wall time, peak RSS and exit status; a wall time of None when the run
    was stopped after timeout seconds."""
    if os.path.exists(target):
        os.unlink(target)
    os.sync()
    begin = time.perf_counter()
    try:
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", stats] + argv, input=stdin,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, 0, -1
    elapsed = time.perf_counter() - begin
    with open(stats) as f:
        peak_kb = int(f.read().split()[-1])
    return elapsed, peak_kb, result.returncode


def sampled_memory(argv, target):
    """Peak anonymous resident memory, sampled from /proc."""
    if os.path.exists(target):
        os.unlink(target)
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    anon = 0
    status = "/proc/%d/status" % process.pid
    while process.poll() is None:
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        anon = max(anon, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
        time.sleep(0.0005)
    return anon


def entry_count(path):
    """Entries that unzip lists (Python's zipfile rejects some zip -FF output)."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return 0
    listing = subprocess.run(["unzip", "-Z1", path], capture_output=True)
    return len(listing.stdout.splitlines()) if listing.returncode == 0 else 0


def python_reads(path):
    try:
        with zipfile.ZipFile(path) as archive:
            return len(archive.infolist()) > 0
    except (zipfile.BadZipFile, OSError):
        return False


# -------------------------------------------------------------- verification

def make_intact(folder, scale, rng, name="intact.zip"):
    """The mixed files, every entry deflated, with the central directory."""
    path = os.path.join(folder, name)
    if os.path.exists(path):
        return path
    os.makedirs(folder, exist_ok=True)
    tree = os.path.join(folder, "tree-" + name)
    log("generating files ...")
    make_tree(tree, rng, scale)
    log("zipfile: intact, deflated ...")
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for root, _, files in sorted(os.walk(tree)):
            for name in sorted(files):
                full = os.path.join(root, name)
                archive.write(full, os.path.relpath(full, tree))
    shutil.rmtree(tree)
    os.rename(path + ".part", path)
    return path


TESTZIP = "import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)"


def verify_main(args, work):
    archive = make_intact(args.data or work, args.scale, random.Random(20261222))
    arcmend = os.path.abspath(args.arcmend)
    runs = {
        "arcmend --verify": [arcmend, "--verify", "-n", "-q", archive],
        "arcmend --verify -j 1": [arcmend, "--verify", "-j", "1", "-n", "-q", archive],
        "7z t": ["7z", "t", "-bd", archive],
        "unzip -tq": ["unzip", "-tq", archive],
        "zipfile testzip()": [sys.executable, "-c", TESTZIP, archive],
    }
    stats = os.path.join(work, "time.txt")
    target = os.path.join(work, "unused.zip")
    times = {name: [] for name in runs}
    for run in range(args.runs):
        for name, argv in runs.items():
            elapsed, _, code = timed_run(argv, None, target, stats, args.timeout)
            if code != 0:
                raise SystemExit("%s failed with exit %d" % (name, code))
            times[name].append(elapsed)
    medians = {name: statistics.median(t) for name, t in times.items()}
    with zipfile.ZipFile(archive) as z:
        count = len(z.infolist())
    print("Machine: %s; median of %d alternating runs, warm page cache.\n" % (machine(), args.runs))
    print("Intact archive: %.0f MB, %d entries, every one deflated.\n"
          % (os.path.getsize(archive) / MB, count))
    print("| tool | seconds | / 7z t |")
    print("|---|---|---|")
    for name, median in medians.items():
        print("| %s | %.3f | %.2f |" % (name, median, median / medians["7z t"]))


# -------------------------------------------------------------- the limits

def limit_archives(folder, scale, only):
    """The archives of --limits (those of only, when it names some), made
    once in folder."""
    os.makedirs(folder, exist_ok=True)
    paths = {"tiny": os.path.join(folder, "tiny.zip"),
             "intact": os.path.join(folder, "intact.zip"),
             "mixed3g": os.path.join(folder, "mixed3g.zip")}
    paths = {shape: path for shape, path in paths.items() if not only or shape in only}
    if "tiny" in paths and not os.path.exists(paths["tiny"]):
        log("zipfile: tiny ...")
        make_tiny(paths["tiny"], random.Random(20261227), int(1000000 * min(scale, 1.0)))
    if "intact" in paths:
        make_intact(folder, scale, random.Random(20261222))
    if "mixed3g" in paths and not os.path.exists(paths["mixed3g"]):
        make_mixed_cut(paths["mixed3g"], 3 * scale, random.Random(20261223))
    return paths


def limit_commands(arcmend, shape, source, target, folder):
    """(name, argv, stdin) of each command timed on one archive."""
    plain = ("arcmend", [arcmend, "-q", "-o", target, source], None)
    verify = ("arcmend --verify", [arcmend, "--verify", "-q", "-o", target, source], None)
    cp = ("cp", ["cp", source, target], None)
    zip_ff = ("zip -FF", ["zip", "-FF", source, "--out", target], b"y\n")
    test = ("7z t", ["7z", "t", "-bd", source], None)
    extract = ("7z x", ["7z", "x", "-y", "-bd", "-o" + os.path.join(folder, "x"), source], None)
    return {"tiny": [plain, cp, zip_ff],
            "intact": [plain, verify, cp, test, extract],
            "mixed3g": [plain, verify, cp, zip_ff]}[shape]


def limits_main(args, work):
    if not os.path.exists("/usr/bin/time"):
        raise SystemExit("needs /usr/bin/time: apt-get install time")
    arcmend = os.path.abspath(args.arcmend)
    paths = limit_archives(os.path.abspath(args.data) if args.data else work, args.scale,
                           args.only)
    target = os.path.join(work, "out.zip")
    stats = os.path.join(work, "time.txt")
    results = {}
    for shape, source in paths.items():
        runs = limit_commands(arcmend, shape, source, target, work)
        times = {name: [] for name, _, _ in runs}
        peaks = {name: 0 for name, _, _ in runs}
        for _ in range(args.runs):
            for name, argv, stdin in runs:
                elapsed, peak, code = timed_run(argv, stdin, target, stats, args.timeout)
                shutil.rmtree(os.path.join(work, "x"), ignore_errors=True)
                if elapsed is None or code != 0:
                    raise SystemExit("%s on %s: exit %d" % (name, shape, code))
                times[name].append(elapsed)
                peaks[name] = max(peaks[name], peak)
        if os.path.exists(target):
            os.unlink(target)
        medians = {name: statistics.median(t) for name, t in times.items()}
        results[shape] = (os.path.getsize(source), medians, peaks)
        log(shape, {name: round(m, 3) for name, m in medians.items()})

    print("Machine: %s; median of %d alternating runs, warm page cache.\n" % (machine(), args.runs))
    print("| archive | command | seconds | / cp | peak RSS |")
    print("|---|---|---|---|---|")
    for shape, (size, medians, peaks) in results.items():
        for name, median in medians.items():
            print("| %s (%.0f MB) | %s | %.3f | %.2f | %.0f MiB |"
                  % (shape, size / MB, name, median, median / medians["cp"], peaks[name] / 1024))
    print()

    def held(shape, a, b):
        _, medians, _ = results[shape]
        return "%s on %s: %.2fx %s" % (a, shape, medians[a] / medians[b], b)

    if "tiny" in results:
        print("- " + held("tiny", "arcmend", "cp") + " (target: at most 2x)")
        print("- " + held("tiny", "arcmend", "zip -FF"))
    for shape in ("intact", "mixed3g"):
        if shape in results:
            _, _, peaks = results[shape]
            print("- " + held(shape, "arcmend --verify", "arcmend") + " (target: at most 1.05x)")
            print("- arcmend --verify on %s: peak RSS %.0f MiB (target: under 128 MiB and the "
                  "decoders' buffers)" % (shape, peaks["arcmend --verify"] / 1024))
            if "7z t" in results[shape][1]:
                print("- " + held(shape, "arcmend --verify", "7z t"))


# ---------------------------------------------------------------------- main

def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores (nproc), Linux %s" % (model, os.cpu_count(), os.uname().release)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--arcmend", default=os.path.join(here, "..", "build", "arcmend"))
    parser.add_argument("--also", action="append", default=[], metavar="NAME=BINARY",
                        help="another arcmend build to time beside it (an older one, say)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0, help="size of the archives, 1 = 1 GB")
    parser.add_argument("--workdir", default=None, help="where to generate (default: the system's)")
    parser.add_argument("--only", action="append", default=[], help="archive shapes to run")
    parser.add_argument("--timeout", type=float, default=600,
                        help="seconds after which a run is stopped")
    parser.add_argument("--data", default=None,
                        help="keep the archives in this folder and reuse them on later runs")
    parser.add_argument("--verify", action="store_true",
                        help="time checking an intact archive's data instead")
    parser.add_argument("--limits", action="store_true",
                        help="time the repairs of tiny entries, an intact and a 3 GB archive "
                             "against cp and the peers instead")
    args = parser.parse_args()
    if args.limits:
        work = tempfile.mkdtemp(prefix="arcmend-limits-", dir=args.workdir)
        try:
            limits_main(args, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    if args.verify:
        work = tempfile.mkdtemp(prefix="arcmend-verify-", dir=args.workdir)
        try:
            verify_main(args, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return

    if not os.path.exists("/usr/bin/time"):
        raise SystemExit("needs /usr/bin/time: apt-get install time")
    tools = [("arcmend", os.path.abspath(args.arcmend))]
    for item in args.also:
        name, binary = item.split("=", 1)
        tools.append((name, os.path.abspath(binary)))

    rng = random.Random(20261222)
    work = tempfile.mkdtemp(prefix="arcmend-compare-", dir=args.workdir)
    try:
        archives = reuse_or_make(os.path.abspath(args.data) if args.data else work, args.scale, rng)
        target = os.path.join(work, "out.zip")
        stats = os.path.join(work, "time.txt")
        rows = []
        for shape, source in archives.items():
            if args.only and shape not in args.only:
                continue
            runs = commands(tools, source, target)
            times = {name: [] for name in runs}
            peaks = {name: 0 for name in runs}
            entries = {}
            for run in range(args.runs):
                for name, (argv, stdin) in runs.items():
                    if None in times[name]:
                        continue  # stopped once: not run again
                    elapsed, peak, code = timed_run(argv, stdin, target, stats, args.timeout)
                    times[name].append(elapsed)
                    peaks[name] = max(peaks[name], peak)
                    if run == 0:
                        entries[name] = entry_count(target) if elapsed is not None else 0
                        # zipfile holds an object per entry: millions would
                        # take gigabytes.
                        reads = python_reads(target) if entries[name] < 1000000 else "not tried"
                        log("%-8s %-10s exit %d, %d entries, Python's zipfile reads it: %s"
                            % (shape, name, code, entries[name], reads))
            anon = sampled_memory(runs["arcmend"][0], target)
            medians = {name: None if None in t else statistics.median(t)
                       for name, t in times.items()}
            rows.append((shape, os.path.getsize(source), medians, peaks, entries, anon))
            log(shape, {name: round(m, 3) for name, m in medians.items()})
    finally:
        shutil.rmtree(work, ignore_errors=True)

    names = [name for name, _ in tools] + ["zip -FF", "cp"]
    print("Machine: %s; median of %d alternating runs, warm page cache.\n" % (machine(), args.runs))
    header = ["archive", "input"] + ["%s s" % n for n in names]
    header += ["arcmend/zip -FF", "arcmend/cp"]
    header += ["%s peak RSS" % n for n in names] + ["arcmend anon (sampled)",
                                                    "anon per kept entry",
                                                    "entries arcmend / zip -FF"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))

    def seconds(value):
        return "stopped after %.0f s" % args.timeout if value is None else "%.3f" % value

    def ratio(a, b):
        return "-" if a is None or b is None else "%.2f" % (a / b)

    for shape, size, medians, peaks, entries, anon in rows:
        cells = [shape, "%.0f MB" % (size / MB)]
        cells += [seconds(medians[n]) for n in names]
        cells += [ratio(medians["arcmend"], medians["zip -FF"]),
                  ratio(medians["arcmend"], medians["cp"])]
        cells += ["%.0f MB" % (peaks[n] / 1024) if peaks[n] else "-" for n in names]
        cells += ["%.1f MB" % (anon / 1024)]
        kept = entries.get("arcmend", 0)
        cells += ["%.1f B" % (anon * 1024 / kept) if kept else "-"]
        cells += ["%d / %d" % (kept, entries.get("zip -FF", 0))]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
