#!/usr/bin/env python3
"""Runs two arcmend binaries over the same damaged archives and reports every
difference in what they give back.

Usage: differential.py --old OLD --new NEW --work DIR [--quick]
                       [--seeds DIR | --seed-maker PROGRAM] [--jobs N]

A change that reshapes the code without changing behaviour must leave every
exit code, text line, written archive and JSON report as it was. This script
builds a corpus into DIR/corpus (the fuzz seeds, samples/damaged.zip, and
archives written by Python's zipfile, Info-ZIP zip, 7z and bsdtar where they
are installed, each also damaged in fixed ways from a fixed seed), runs both
binaries on every file with each option set below, and compares the results.
Each binary runs in a folder of its own holding a copy of the input, with the
folder as working directory and the input by its relative name, so that the
lines, output names and reports of the two runs are comparable. Both
binaries are copied into DIR first; the folders of a case that differs are
kept, and DIR/differences.txt holds every difference in full.

The seeds come from --seeds DIR, or from the program that fuzz/MakeSeeds.cpp
builds (--seed-maker, else build/tests/make_fuzz_seeds or
build-fuzz/fuzz/make_fuzz_seeds of this checkout).

--quick keeps three of the damages, which makes it run in well under a minute.
Exits 0 when the two binaries agree everywhere, 1 on any difference, 2 when
the run could not be set up.
"""
import argparse
import concurrent.futures
import difflib
import hashlib
import io
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import time
import warnings
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "support"))
from pipestream import Unseekable  # noqa: E402

SEED = 2113  # every damage and every random byte of the corpus comes from it
STAMP = (2024, 5, 17, 12, 0, 0)
STAMP_SECONDS = 1715947200  # the same moment, for files on disk (TZ=UTC)
REPORT = "report.json"
MARKER = ".differential"  # marks a work folder as this script's, so it may be emptied

# Option sets run on every archive of the corpus.
OPTION_SETS = [
    ("plain", []),
    ("verbose", ["-v"]),
    ("dry-run", ["-n", "-v"]),
    ("verify", ["--verify", "-v"]),
    ("verify-partial", ["--verify", "--partial", "-v", "--report", REPORT]),
    ("partial", ["--partial", "--report", REPORT]),
]
# Option sets run on groups of archives at once, on four threads.
GROUP_SETS = [
    ("several", ["-j4", "-v"]),
    ("several-verify", ["-j4", "--verify", "--partial", "-v", "--report", REPORT]),
]
GROUP_SIZE = 5
QUICK_DAMAGES = {"cut-in-entry", "no-directory", "lost-signature"}
DIFF_LINES = 12  # lines of each difference shown in the summary
CASES_SHOWN = 25

TOOL_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8", "TZ": "UTC"}


def fail(message):
    print(f"differential: {message}", file=sys.stderr)
    sys.exit(2)


# ------------------------------------------------------------------ sources

def source_files():
    """What every writer archives: text that deflates well, random bytes that
    do not, zeros, an empty file, directories, a Unicode name and a name past
    80 bytes. Directories end with "/" and have no data."""
    rng = random.Random(f"{SEED}:sources")
    return [
        ("readme.txt", b"ArcMend compares what two builds give back.\n" * 150),
        ("docs/", None),
        ("docs/empty.txt", b""),
        ("docs/notes.txt", b"one note\n" * 30),
        ("data/", None),
        ("data/random.bin", rng.randbytes(12000)),
        ("data/zeros.bin", bytes(9000)),
        ("naïve café.txt", "déjà vu, naïveté\n".encode() * 20),
        ("long/", None),
        ("long/" + "n" * 100 + ".txt", b"an entry whose name is longer than 80 bytes\n"),
        ("last.txt", b"the last entry\n"),
    ]


def write_tree(folder: Path):
    for name, data in source_files():
        path = folder / name
        if data is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.write_bytes(data)
    stamp_tree(folder)


def stamp_tree(folder: Path):
    """Sets the tree's access and modification times to STAMP, so that a
    writer that records the access time records the same one on every run.
    The folders are listed first: listing one sets its access time again."""
    for path in list(folder.rglob("*")):
        os.utime(path, (STAMP_SECONDS, STAMP_SECONDS))


def tree_paths():
    """The tree's paths for a writer's command line, directories without "/"."""
    return [name.rstrip("/") for name, _ in source_files()]


def top_level():
    """The tree's top-level paths, for a writer that recurses into folders."""
    return [path for path in tree_paths() if "/" not in path]


# ---------------------------------------------------------- zipfile writers

def zipfile_writer(method, stream_type=io.BytesIO, zip64=False, comment=b"", entries=None):
    """Python's zipfile; into an Unseekable stream it writes a data
    descriptor after every entry, with force_zip64 sizes in a ZIP64 block."""
    def write(_tree: Path) -> bytes:
        stream = stream_type()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # duplicate names are wanted here
            with zipfile.ZipFile(stream, "w", method) as z:
                for name, data in entries or source_files():
                    info = zipfile.ZipInfo(name, STAMP)
                    info.compress_type = method
                    if data is None:
                        info.external_attr = (0o40755 << 16) | 0x10
                        z.writestr(info, b"")
                    elif zip64:
                        with z.open(info, "w", force_zip64=True) as dest:
                            dest.write(data)
                    else:
                        z.writestr(info, data)
                z.comment = comment
        return bytes(stream.getvalue() if isinstance(stream, io.BytesIO) else stream.data)
    return write


# Entries of the zipfile archives that test names: zipfile sets the UTF-8
# flag on the Unicode ones.
UNICODE_ENTRIES = [
    ("日本語/", None),
    ("日本語/ファイル.txt", "こんにちは\n".encode() * 40),
    ("Über ärger.txt", b"umlauts\n" * 20),
    ("emoji-📦.bin", bytes(range(256)) * 8),
]
LONG_NAME_ENTRIES = [
    ("a" * 81, b"81 bytes of name\n"),
    ("b/" * 60 + "end.txt", b"a deep path\n" * 10),
    ("c" * 200, b"200 bytes of name\n" * 5),
    ("short.txt", b"short\n"),
]
DUPLICATE_ENTRIES = [
    ("same.txt", b"first copy\n" * 10),
    ("dir/", None),
    ("same.txt", b"second copy\n" * 12),
    ("dir/", None),
    ("dir/empty", b""),
    ("same.txt", b""),
]


def zipfile_writers():
    methods = [("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
               ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)]
    writers = {}
    for label, method in methods:
        writers[f"zipfile-{label}"] = zipfile_writer(method)
        writers[f"zipfile-stream-{label}"] = zipfile_writer(method, Unseekable)
    writers["zipfile-zip64"] = zipfile_writer(zipfile.ZIP_DEFLATED, zip64=True)
    writers["zipfile-stream-zip64"] = zipfile_writer(zipfile.ZIP_DEFLATED, Unseekable, zip64=True)
    writers["zipfile-comment"] = zipfile_writer(zipfile.ZIP_DEFLATED,
                                                comment=b"the archive's comment\n")
    writers["zipfile-unicode"] = zipfile_writer(zipfile.ZIP_DEFLATED, entries=UNICODE_ENTRIES)
    writers["zipfile-long-names"] = zipfile_writer(zipfile.ZIP_DEFLATED, entries=LONG_NAME_ENTRIES)
    writers["zipfile-duplicates"] = zipfile_writer(zipfile.ZIP_STORED, Unseekable,
                                                   entries=DUPLICATE_ENTRIES)
    return writers


# ---------------------------------------------------------- command writers

def run_tool(args, tree: Path, stdin_file=None) -> bytes:
    """Runs a writer in the source tree and returns its standard output, a
    pipe; stdin_file is a file of the tree given as its standard input (a
    file rather than a pipe, so that the time the writer records is fixed)."""
    stamp_tree(tree)
    with open(tree / stdin_file, "rb") if stdin_file else open(os.devnull, "rb") as stdin:
        result = subprocess.run(args, cwd=tree, env=TOOL_ENV, stdin=stdin, capture_output=True,
                                timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {result.stderr.decode(errors='replace')}")
    return result.stdout


def command_writer(args, output="out.zip", stdin_file=None):
    """A writer that writes the archive into output in the tree, or with
    output "-" into its standard output, a pipe, so that it streams."""
    def write(tree: Path) -> bytes:
        stdout = run_tool(args, tree, stdin_file)
        if output == "-":
            return stdout
        data = (tree / output).read_bytes()
        (tree / output).unlink()
        return data
    return write


def sfx_write(tree: Path) -> bytes:
    """A program stub before an Info-ZIP archive, its offsets adjusted with
    -A as a self-extractor's are."""
    archive = command_writer(["zip", "-q", "-X", "out.zip", *tree_paths()])(tree)
    rng = random.Random(f"{SEED}:stub")
    stub = (b"MZ" + rng.randbytes(3000)).replace(b"PK", b"pk")
    (tree / "sfx.exe").write_bytes(stub + archive)
    run_tool(["zip", "-q", "-A", "sfx.exe"], tree)
    data = (tree / "sfx.exe").read_bytes()
    (tree / "sfx.exe").unlink()
    return data


def from_tar(args):
    """bsdtar, fed a tar of the tree (only modification times, owner 0) so
    that the times and owners it records are the same on every run."""
    def write(tree: Path) -> bytes:
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for name, data in source_files():
                info = tarfile.TarInfo(name.rstrip("/"))
                info.mtime = STAMP_SECONDS
                if data is None:
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    tar.addfile(info)
                else:
                    info.size, info.mode = len(data), 0o644
                    tar.addfile(info, io.BytesIO(data))
        (tree.parent / "tree.tar").write_bytes(buffer.getvalue())
        output = "-" if "-" in args else "out.zip"
        return command_writer([*args, "@../tree.tar"], output)(tree)
    return write


def seven_zip():
    return next((tool for tool in ("7z", "7za", "7zz") if shutil.which(tool)), None)


def command_writers():
    """(tool, name, writer) for each writer of another program."""
    paths = tree_paths()
    zip_ = [
        ("zip", ["zip", "-q", "-X", "out.zip", *paths]),
        ("zip-stored", ["zip", "-q", "-X", "-0", "out.zip", *paths]),
        ("zip-bzip2", ["zip", "-q", "-X", "-Z", "bzip2", "out.zip", *paths]),
        ("zip-extras", ["zip", "-q", "out.zip", *paths]),  # UT and ux blocks in each header
        ("zip-fd", ["zip", "-q", "-X", "-fd", "out.zip", *paths]),  # data descriptors
        ("zip-fz", ["zip", "-q", "-X", "-fz", "out.zip", *paths]),  # ZIP64 blocks
    ]
    writers = [("zip", name, command_writer(args)) for name, args in zip_]
    writers += [
        # Into a pipe: data descriptors after every entry.
        ("zip", "zip-stream", command_writer(["zip", "-q", "-X", "-", *paths], "-")),
        # Standard input into a pipe: one entry "-", ZIP64 and a descriptor.
        ("zip", "zip-stdin-stream", command_writer(["zip", "-q", "-", "-"], "-", "readme.txt")),
        ("zip", "zip-sfx", sfx_write),
    ]
    sz = seven_zip() or "7z"
    for name, extra in (("7z", []), ("7z-stored", ["-mx0"]), ("7z-bzip2", ["-mm=BZip2"]),
                        ("7z-lzma", ["-mm=LZMA"]), ("7z-ppmd", ["-mm=PPMd"]),
                        ("7z-deflate64", ["-mm=Deflate64"])):
        writers.append(("7z", name, command_writer(
            [sz, "a", "-tzip", "-bd", "-bso0", *extra, "out.zip", *top_level()])))
    writers.append(("7z", "7z-stdin-stream", command_writer(
        [sz, "a", "-tzip", "-bd", "-sireadme.txt", "-so", "out.zip"], "-", "readme.txt")))
    for name, extra in (("bsdtar", ["-a", "-cf", "out.zip"]),
                        ("bsdtar-stored", ["--format", "zip", "--options", "zip:compression=store",
                                           "-cf", "out.zip"]),
                        # Into a pipe: descriptors, and the archive padded to 10240 bytes.
                        ("bsdtar-stream", ["--format", "zip", "-cf", "-"]),
                        ("bsdtar-zip64", ["--format", "zip", "--options", "zip:zip64",
                                          "-cf", "-"])):
        writers.append(("bsdtar", name, from_tar(["bsdtar", *extra])))
    return writers


# ------------------------------------------------------------------ damages

class Part:
    """One entry's local header and data in a writer's archive."""

    def __init__(self, start, data_start, data_end):
        self.start, self.data_start, self.data_end = start, data_start, data_end


def layout(archive: bytes):
    """The local parts and the central directory's offset: from the writer's
    own directory where zipfile reads it, else from the signatures."""
    try:
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            parts = []
            for info in z.infolist():
                start = info.header_offset
                if archive[start:start + 4] != b"PK\x03\x04":
                    raise zipfile.BadZipFile("no local header")
                name_len, extra_len = struct.unpack_from("<HH", archive, start + 26)
                data_start = start + 30 + name_len + extra_len
                parts.append(Part(start, data_start, data_start + info.compress_size))
            if parts:
                return sorted(parts, key=lambda p: p.start), z.start_dir
    except (zipfile.BadZipFile, struct.error, ValueError, NotImplementedError):
        pass
    directory = archive.find(b"PK\x01\x02")
    directory = len(archive) if directory < 0 else directory
    starts = [m.start() for m in re.finditer(b"PK\x03\x04", archive[:directory])]
    parts = []
    for start, end in zip(starts, starts[1:] + [directory]):
        header = archive[start:start + 30].ljust(30, b"\0")
        name_len, extra_len = struct.unpack_from("<HH", header, 26)
        parts.append(Part(start, min(start + 30 + name_len + extra_len, end), end))
    return parts, directory


def damages(name: str, archive: bytes):
    """(damage, bytes) for each way this archive is damaged, always the same
    for the same archive and name."""
    rng = random.Random(f"{SEED}:{name}")
    parts, directory = layout(archive)
    size = len(archive)
    for percent in (25, 50, 75):
        yield f"cut-{percent}", archive[:size * percent // 100]
    end_record = archive.rfind(b"PK\x05\x06")
    if directory < end_record:
        yield "cut-in-directory", archive[:directory + (end_record - directory) // 2]
    yield "no-directory", archive[:directory]
    if parts:
        big = max(parts, key=lambda p: p.data_end - p.data_start)
        yield "cut-in-entry", archive[:big.data_start + (big.data_end - big.data_start) // 2]

        flipped = bytearray(archive)
        hit = rng.choice(parts)
        places = range(hit.start + 4, hit.data_start)
        for place in rng.sample(places, min(3, len(places))):
            flipped[place] ^= rng.randrange(1, 256)
        yield "header-flipped", bytes(flipped)

        # The directory still names the entry whose signature is gone, so
        # that --verify's directory witness can find it again: the one with
        # the most data after the first.
        lost = bytearray(archive)
        target = max(parts[1:] or parts, key=lambda p: p.data_end - p.data_start)
        lost[target.start:target.start + 4] = b"\0\0\0\0"
        yield "lost-signature", bytes(lost)

    block = bytearray(archive)
    block[size // 2:size // 2 + 64] = rng.randbytes(64)
    yield "random-block", bytes(block[:size])

    zeroed = bytearray(archive)
    start = size * 40 // 100
    zeroed[start:start + 4096] = bytes(len(zeroed[start:start + 4096]))
    yield "zeroed-4k", bytes(zeroed)

    yield "junk-prefix", rng.randbytes(1000) + archive


# ------------------------------------------------------------------- corpus

def seed_files(args):
    """The fuzz seeds: {name: bytes}."""
    if args.seeds:
        folder = Path(args.seeds)
    else:
        maker = args.seed_maker
        if not maker:
            found = [p for p in (REPO / "build" / "tests" / "make_fuzz_seeds",
                                 REPO / "build-fuzz" / "fuzz" / "make_fuzz_seeds") if p.exists()]
            if not found:
                fail("no fuzz seeds: build the tests (make_fuzz_seeds) or give --seeds DIR "
                     "or --seed-maker PROGRAM")
            maker = found[0]
        folder = Path(args.work) / "seeds"
        folder.mkdir()
        if subprocess.run([str(maker), str(folder)], timeout=120).returncode != 0:
            fail(f"{maker} could not write the seeds")
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


def build_corpus(args, work: Path):
    """Writes the corpus into work/corpus and returns its names and what was
    left out."""
    corpus = work / "corpus"
    corpus.mkdir()
    files = {}
    for name, data in seed_files(args).items():
        files[f"seed-{name}"] = data
    files["sample-damaged.zip"] = (REPO / "samples" / "damaged.zip").read_bytes()

    tree = work / "sources" / "tree"
    tree.mkdir(parents=True)
    write_tree(tree)
    written, skipped = {}, []
    for name, write in zipfile_writers().items():
        written[name + ".zip"] = write(tree)
    tools = {"zip": shutil.which("zip"), "7z": seven_zip(), "bsdtar": shutil.which("bsdtar")}
    for tool, name, write in command_writers():
        if not tools[tool]:
            if f"{tool} (not installed)" not in skipped:
                skipped.append(f"{tool} (not installed)")
            continue
        try:
            written[name + (".exe" if name.endswith("sfx") else ".zip")] = write(tree)
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            skipped.append(f"{name} ({str(error).strip().splitlines()[-1]})")

    for name, data in written.items():
        files[name] = data
        stem, ext = os.path.splitext(name)
        for damage, damaged in damages(name, data):
            if not args.quick or damage in QUICK_DAMAGES:
                files[f"{stem}--{damage}{ext}"] = damaged
    for name, data in files.items():
        (corpus / name).write_bytes(data)
    return sorted(files), list(written), skipped


def digest(folder: Path, names):
    hasher = hashlib.sha256()
    for name in names:
        hasher.update(name.encode() + b"\0" + (folder / name).read_bytes())
    return hasher.hexdigest()[:16]


# --------------------------------------------------------------------- runs

class Outcome:
    def __init__(self, code, stdout, stderr, files):
        self.code, self.stdout, self.stderr, self.files = code, stdout, stderr, files


def normalise_report(data: bytes) -> bytes:
    # The report's top-level "version" is the build's version number, which a
    # release may change without any change in behaviour; nothing else in it
    # may differ.
    return re.sub(rb'^  "version": "[^"\n]*",$', b'  "version": "VERSION",', data, count=1,
                  flags=re.MULTILINE)


def run_one(binary: str, folder: Path, options, inputs, corpus: Path, tmp: Path) -> Outcome:
    folder.mkdir(parents=True)
    for name in inputs:
        shutil.copyfile(corpus / name, folder / name)
    env = dict(TOOL_ENV, TMPDIR=str(tmp), HOME=str(tmp))
    try:
        # argv[0] is "arcmend" for both binaries, wherever they lie.
        result = subprocess.run(["arcmend", *options, *inputs], executable=binary, cwd=folder,
                                env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=300)
        code, stdout, stderr = result.returncode, result.stdout, result.stderr
    except subprocess.TimeoutExpired as stopped:
        code, stdout, stderr = "timeout", stopped.stdout or b"", stopped.stderr or b""
    files = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            data = path.read_bytes()
            files[path.relative_to(folder).as_posix()] = (
                normalise_report(data) if path.name == REPORT else data)
    return Outcome(code, stdout, stderr, files)


def text_diff(what, old: bytes, new: bytes):
    lines = difflib.unified_diff(old.decode(errors="replace").splitlines(),
                                 new.decode(errors="replace").splitlines(),
                                 f"old {what}", f"new {what}", n=1, lineterm="")
    return list(lines)


def bytes_diff(what, old: bytes, new: bytes):
    first = next((i for i, (a, b) in enumerate(zip(old, new)) if a != b), min(len(old), len(new)))
    return [f"{what}: {len(old)} bytes in old, {len(new)} in new, first difference at byte {first}"]


def compare(old: Outcome, new: Outcome):
    """The differences as blocks of lines, empty when the runs agree."""
    found = []
    if old.code != new.code:
        found.append([f"exit code: old {old.code}, new {new.code}"])
    for what, a, b in (("stdout", old.stdout, new.stdout), ("stderr", old.stderr, new.stderr)):
        if a != b:
            found.append(text_diff(what, a, b))
    for name in sorted(set(old.files) | set(new.files)):
        if name not in new.files or name not in old.files:
            found.append([f"{name}: written by {'old' if name in old.files else 'new'} only"])
        elif old.files[name] != new.files[name]:
            diff = text_diff if name == REPORT else bytes_diff
            found.append(diff(name, old.files[name], new.files[name]))
    return found


def run_case(args, work: Path, case, options, inputs):
    """Runs both binaries on one case; its folders stay when they differ."""
    corpus = work / "corpus"
    outcomes = [run_one(binary, work / side / case, options, inputs, corpus, work / "tmp" / side)
                for side, binary in (("old", args.old), ("new", args.new))]
    differences = compare(*outcomes)
    if not differences:
        for side in ("old", "new"):
            shutil.rmtree(work / side / case)
    return case, options, inputs, differences


def cases(names):
    for set_name, options in OPTION_SETS:
        for name in names:
            yield f"{set_name}/{name}", options, [name]
    groups = [names[i:i + GROUP_SIZE] for i in range(0, len(names), GROUP_SIZE)]
    for set_name, options in GROUP_SETS:
        for number, group in enumerate(groups, 1):
            yield f"{set_name}/group-{number:03}", options, group


# ------------------------------------------------------------------ summary

def summarise(results, work: Path):
    differing = [r for r in results if r[3]]
    with open(work / "differences.txt", "w", encoding="utf-8") as out:
        for case, options, inputs, differences in differing:
            out.write(f"== {case}: arcmend {' '.join(options + inputs)}\n")
            for block in differences:
                out.write("\n".join(block) + "\n")
    for case, options, inputs, differences in differing[:CASES_SHOWN]:
        print(f"DIFFERENT {case}: arcmend {' '.join(options + inputs)}")
        for block in differences:
            for line in block[:DIFF_LINES]:
                print(f"    {line}")
            if len(block) > DIFF_LINES:
                print(f"    ... {len(block) - DIFF_LINES} more lines")
    if len(differing) > CASES_SHOWN:
        print(f"... and {len(differing) - CASES_SHOWN} more different cases")
    return differing


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True, help="arcmend built before the change")
    parser.add_argument("--new", required=True, help="arcmend built after the change")
    parser.add_argument("--work", required=True, help="scratch folder (emptied first)")
    parser.add_argument("--quick", action="store_true", help="fewer damages, under a minute")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--seeds", help="folder of fuzz seed archives")
    source.add_argument("--seed-maker", help="the make_fuzz_seeds program")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                        help="cases run at once (default: up to 8)")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    for which in ("old", "new"):
        path = Path(getattr(args, which)).resolve()
        if not os.access(path, os.X_OK) or not path.is_file():
            parser.error(f"--{which} {path}: not an executable file")
        setattr(args, which, str(path))
    return args


def prepare(work: Path):
    if work.exists() and any(work.iterdir()) and not (work / MARKER).exists():
        fail(f"{work} is not empty and holds no {MARKER} of an earlier run")
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True, exist_ok=True)
    (work / MARKER).write_text("made by scripts/differential.py; emptied on its next run\n")
    for side in ("old", "new"):
        (work / "tmp" / side).mkdir(parents=True)
        (work / "bin" / side).mkdir(parents=True)


def snapshot(args, work: Path):
    """Copies both binaries into the work folder and runs the copies, so that
    a build that relinks one during the run does not change it half-way."""
    for side in ("old", "new"):
        copy = work / "bin" / side / "arcmend"
        shutil.copy2(getattr(args, side), copy)
        setattr(args, side, str(copy))


def main():
    args = parse_args()
    work = Path(args.work).resolve()
    prepare(work)
    snapshot(args, work)
    began = time.monotonic()
    names, writers, skipped = build_corpus(args, work)
    seeds = sum(1 for n in names if n.startswith("seed-"))
    damaged = len(names) - seeds - 1 - len(writers)
    print(f"corpus: {len(names)} archives ({seeds} fuzz seeds, the sample, {len(writers)} of the "
          f"writers below, {damaged} damaged copies of those), "
          f"digest {digest(work / 'corpus', names)}")
    print(f"writers: {', '.join(w.rsplit('.', 1)[0] for w in writers)}")
    for what in skipped:
        print(f"skipped: {what}")

    todo = list(cases(names))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda c: run_case(args, work, *c), todo))
    differing = summarise(results, work)
    elapsed = time.monotonic() - began
    print(f"cases: {len(results)} ({len(names)} archives x {len(OPTION_SETS)} option sets, "
          f"{len(results) - len(names) * len(OPTION_SETS)} runs of up to {GROUP_SIZE} archives "
          f"at once), each run by both binaries, in {elapsed:.0f} s")
    print(f"differences: {len(differing)}"
          + (f" (all of them in {work / 'differences.txt'})" if differing else ""))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
