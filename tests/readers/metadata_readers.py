#!/usr/bin/env python3
"""What a repair keeps besides the data: the attributes, comments and extra
blocks of each entry's central header, read back by real readers.

Usage: metadata_readers.py ARCMEND CASE

CASE is one of:
  zip       Info-ZIP `zip -ry`, with per-file comments (-c) and an archive
            comment (-z)
  bsdtar    `bsdtar --format zip`
  zipfile   Python's zipfile: Unix modes and a symbolic link set by hand,
            comments, UTF-8 names and an Info-ZIP Unicode path block
  7z        `7z a -tzip`, with what 7z stores of each file
  damaged   the Info-ZIP archive with 64 bytes in the middle of a stored
            entry's data overwritten, repaired with --verify
  cutoff    the archives of zip, zipfile and bsdtar without their central
            directory, with half of it, and cut right after the entry of
            a name over 80 bytes
  localblocks
            archives of Info-ZIP (its extra blocks on, and off with -X),
            bsdtar, Python's zipfile (NTFS times, a Unicode path, the JAR
            marker) and jar without their central directory: the rebuilt
            directory carries each local block that has a central form
  witness   what else the surviving directory and end record give: an entry
            whose local extra field does not parse, under --verify; sizes
            its own central header vouches for; an entry recovered from the
            directory, counted once; the archive comment before junk; a
            0xFFFF padding block; an empty file whose local header is gone

An intact archive must be repaired into one that every reader sees as the
original: `zipinfo -v` gives the same listing, offsets aside; Python's
zipfile finds every CRC-32 correct and the same metadata in infolist();
`7z t` passes; `unzip` extracts the same files, modes, times and symbolic
links. In `damaged` the same holds for every entry but the damaged one,
which must be reported corrupted and left out. In `cutoff` the entries
have no central header to take their attributes from: only their names
(as zipfile and `unzip -l` read them, each as it reads the original) and
contents are compared, except for the entries whose central header
survives in half a directory, which must keep their metadata as well. In
`localblocks` `zipinfo -v` must list the same extra blocks and times as for
the original, bsdtar's extended timestamp cut to its modification time as
the central form is, and unzip -X and bsdtar -p must extract the files with
their times (and, run as root, their owners). In `witness` every output
must be read whole by zipfile, unzip, 7z and bsdtar.

Exits 0 when every check passed, 77 when a tool is not installed, 1
otherwise, after printing each difference.
"""
import difflib
import io
import json
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib
from pathlib import Path

# Readers every case uses.
READERS = ["unzip", "zipinfo", "7z"]

# The readers' output and the writers' names in one known character set.
ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")

MTIME = 1714564800  # 2024-05-01 12:00:00 UTC, on every file of the tree

# A name of more than 80 bytes, ending in non-ASCII.
DEEP = ("deep/" + "/".join(f"level-{i}-of-a-long-path" for i in range(6))
        + "/bottom-\u00fcn\u00efc\u00f6d\u00e9.txt")
assert 140 <= len(DEEP.encode()) <= 170, len(DEEP.encode())

STORED = "random.bin"  # stored by every writer: its data does not deflate


def tree_files():
    """(name, kind, mode, contents or link target) of every file, in the
    order the tree is made."""
    rng = random.Random(11)
    return [
        ("bin/", "dir", 0o755, None),
        ("bin/run.sh", "file", 0o755, b"#!/bin/sh\necho ArcMend keeps this mode\n"),
        ("bin/tool", "link", 0o777, "run.sh"),
        ("private/", "dir", 0o700, None),
        ("private/secret.txt", "file", 0o600, b"only for its owner\n" * 20),
        ("plain.txt", "file", 0o644, b"an ordinary file that deflates well\n" * 60),
        ("link", "link", 0o777, "plain.txt"),
        ("emptydir/", "dir", 0o750, None),
        ("\u4f60\u597d.txt", "file", 0o644, "\u4f60\u597d\uff0c\u4e16\u754c\n".encode()),
        ("caf\u00e9.txt", "file", 0o644, "un caf\u00e9\n".encode()),
        (DEEP, "file", 0o640, b"at the bottom of a long path\n"),
        (STORED, "file", 0o644, bytes(rng.getrandbits(8) for _ in range(3000))),
    ]


TOP_LEVEL = ["bin", "private", "plain.txt", "link", "emptydir", "\u4f60\u597d.txt",
             "caf\u00e9.txt", "deep", STORED]


def make_tree(folder: Path):
    files = tree_files()
    for name, kind, mode, value in files:
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "dir":
            path.mkdir(exist_ok=True)
        elif kind == "link":
            os.symlink(value, path)
        else:
            path.write_bytes(value)
    # Modes and times last, deepest first, so that making a file does not
    # change its folder's time.
    for path in sorted(folder.rglob("*"), key=lambda p: -len(p.parts)):
        if not path.is_symlink():
            os.chmod(path, 0o755 if path.is_dir() else 0o644)
    for name, kind, mode, _ in files:
        if kind != "link":
            os.chmod(folder / name, mode)
    for path in sorted(folder.rglob("*"), key=lambda p: -len(p.parts)):
        os.utime(path, (MTIME, MTIME), follow_symlinks=False)


def count_entries(folder: Path) -> int:
    """How many entries `zip -ry` makes of the tree: one per file, folder
    and link."""
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(folder))


# ------------------------------------------------------------------ writers

ARCHIVE_COMMENT = "the archive's own comment\nover two lines"


def run(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(args, capture_output=True, timeout=300, env=ENV, **kwargs)


def text(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def checked(result, what):
    if result.returncode != 0:
        raise RuntimeError(f"{what} failed ({result.returncode}): {text(result)}")
    return result


def write_zip(src: Path, out: Path):
    """Info-ZIP zip: symbolic links stored as links (-y), random.bin stored
    (-n), a comment for every entry (-c, one line each from standard input)
    and then the archive comment (-z, up to a line holding only a dot)."""
    count = count_entries(src)
    comments = "".join(f"comment of entry {i}\n" for i in range(1, count + 1))
    feed = (comments + ARCHIVE_COMMENT + "\n.\n").encode()
    checked(run(["zip", "-q", "-ry", "-n", ".bin", "-c", "-z", str(out), *TOP_LEVEL],
                cwd=src, input=feed, stdin=None), "zip")


def write_bsdtar(src: Path, out: Path):
    checked(run(["bsdtar", "--format", "zip", "-cf", str(out), *TOP_LEVEL], cwd=src), "bsdtar")


def write_7z(src: Path, out: Path):
    checked(run(["7z", "a", "-tzip", "-bd", "-bso0", str(out), *TOP_LEVEL], cwd=src), "7z")


def unicode_path_block(stored_name: bytes, unicode_name: str) -> bytes:
    """Info-ZIP's Unicode path block (0x7075): the name in UTF-8 for a
    header whose name field holds another form of it."""
    body = struct.pack("<BI", 1, zlib.crc32(stored_name)) + unicode_name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


ESCAPED_NAME = "caf#U00e9-escaped.txt"  # how Info-ZIP writes a name it cannot store
UNICODE_NAME = "caf\u00e9-escaped.txt"


def write_zipfile(src: Path, out: Path):
    """Python's zipfile, from the tree's description: modes and a link in
    external_attr, the UTF-8 flag on non-ASCII names, a comment on every
    entry, and one entry with a Unicode path block in both its headers."""
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.comment = ARCHIVE_COMMENT.encode()
        entries = tree_files()
        entries.append((ESCAPED_NAME, "file", 0o644, b"named twice\n"))
        for i, (name, kind, mode, value) in enumerate(entries, 1):
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.create_system = 3
            info.comment = f"comment of entry {i}: {name}".encode()
            if kind == "dir":
                info.external_attr = ((stat.S_IFDIR | mode) << 16) | 0x10
                data = b""
            elif kind == "link":
                info.external_attr = (stat.S_IFLNK | mode) << 16
                data = value.encode()
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
                data = value
            info.compress_type = (zipfile.ZIP_STORED if kind != "file" or name == STORED
                                  else zipfile.ZIP_DEFLATED)
            if name == ESCAPED_NAME:
                info.extra = unicode_path_block(name.encode(), UNICODE_NAME)
            z.writestr(info, data)


WRITERS = {
    "zip": (["zip"], write_zip),
    "bsdtar": (["bsdtar"], write_bsdtar),
    "zipfile": ([], write_zipfile),
    "7z": (["7z"], write_7z),
}

# The writers that record Unix modes and links the way unzip restores them.
UNIX_WRITERS = {"zip", "bsdtar", "zipfile"}

CASES = {
    "zip": ["zip"],
    "bsdtar": ["bsdtar"],
    "zipfile": [],
    "7z": ["7z"],
    "damaged": ["zip"],
    "cutoff": ["zip", "bsdtar"],
    "localblocks": ["zip", "bsdtar"],
    "witness": ["bsdtar"],
}


# ------------------------------------------------------------------ checks

class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, ok, what):
        if not ok:
            self.failures += 1
            print("FAIL:", what)
        return ok


def repair(arcmend, damaged: Path, out: Path, verify=False):
    """Repairs; returns the report's entries when verifying."""
    if verify:
        result = checked(run([arcmend, "--verify", "--report", "-", "-o", str(out), str(damaged)]),
                         "arcmend")
        return json.loads(result.stdout)["archives"][0]["entries"]
    checked(run([arcmend, "-q", "-o", str(out), str(damaged)]), "arcmend")
    return None


# zipinfo -v lines that give where things lie, not what they are.
HEADER_LAYOUT = [
    re.compile(r"^Archive:"),
    re.compile(r"Zip archive file size:"),
    re.compile(r"end-cent-dir record offset:"),
    re.compile(r"\(based on the length of the central directory"),
    re.compile(r"The central directory is \d+ \([0-9A-F]+h\) bytes long"),
    re.compile(r"^\s+is \d+ \([0-9A-F]+h\)\.\s*$"),
]
SPAN = re.compile(r"^\s+There are an extra -?\d+ bytes preceding this file\.$")
ENTRY_HEADING = re.compile(r"^Central directory entry #\d+:\n-+\n", re.M)


def zipinfo_listing(archive: Path, leave_out=()):
    """`zipinfo -v` as its header and [(name, lines)] of its entries, the
    offset lines left out, and the entries named in leave_out. The
    header's entry count is left out with them."""
    result = run(["zipinfo", "-v", str(archive)])
    out = result.stdout.decode(errors="replace")
    pieces = ENTRY_HEADING.split(out)
    header = []
    for line in pieces[0].splitlines():
        if any(p.search(line) for p in HEADER_LAYOUT):
            continue
        if leave_out:
            line = re.sub(r"contains \d+ entries", "contains N entries", line)
        header.append(line)
    entries = []
    for piece in pieces[1:]:
        # zipinfo's count of bytes between the previous entry and this one
        # comes before the name.
        lines = [line for line in piece.splitlines() if not SPAN.search(line)]
        name = next((line.strip() for line in lines if line.strip()), "")
        kept, skip_next = [], False
        for line in lines:
            if skip_next and re.match(r"^\s+\([0-9A-F]+h\) bytes$", line):
                skip_next = False
                continue
            skip_next = "offset of local header from start of archive" in line
            if not skip_next:
                kept.append(line)
        if name not in leave_out:
            entries.append((name, kept))
    return result.returncode, header, entries


def name_diff(got, want, notes=None):
    """What differs between two lists of names; notes[i], when given, is
    said after the i-th name got."""
    if len(got) == len(want):
        pairs = [(i, g, w) for i, (g, w) in enumerate(zip(got, want)) if g != w]
        return "; ".join(f"{g!r}{notes[i] if notes else ''} in place of {w!r}"
                         for i, g, w in pairs)
    missing = [w for w in want if w not in got]
    extra = [g for g in got if g not in want]
    return f"{len(got)} names, {len(want)} expected: missing {missing}, not expected {extra}"


def show_diff(a, b, label_a, label_b, limit=40):
    diff = list(difflib.unified_diff(a, b, label_a, label_b, n=1, lineterm=""))
    shown = "\n".join(diff[:limit])
    if len(diff) > limit:
        shown += f"\n    ... {len(diff) - limit} more lines"
    return shown


def check_zipinfo(checks, original: Path, repaired: Path, leave_out=()):
    rc_a, header_a, entries_a = zipinfo_listing(original, leave_out)
    rc_b, header_b, entries_b = zipinfo_listing(repaired, leave_out)
    checks.expect(rc_b == rc_a, f"zipinfo -v exits {rc_b} on the repair, {rc_a} on the original")
    checks.expect(header_a == header_b, "zipinfo -v: the archive's lines differ:\n"
                  + show_diff(header_a, header_b, "original", "repaired"))
    names_a = [n for n, _ in entries_a]
    names_b = [n for n, _ in entries_b]
    checks.expect(names_a == names_b, "zipinfo -v: entries differ: " + name_diff(names_b, names_a))
    listed_b = dict(entries_b)
    for name, lines in entries_a:
        if name in listed_b and listed_b[name] != lines:
            checks.expect(False, f"zipinfo -v: entry {name} differs:\n"
                          + show_diff(lines, listed_b[name], "original", "repaired"))


def extra_blocks(extra: bytes, leave_out=(0x0001,)):
    """The extra field without its ZIP64 blocks; unparsable rest kept."""
    blocks, pos = [], 0
    while len(extra) - pos >= 4:
        block_id, length = struct.unpack_from("<HH", extra, pos)
        if pos + 4 + length > len(extra):
            break
        if block_id not in leave_out:
            blocks.append(extra[pos:pos + 4 + length])
        pos += 4 + length
    return b"".join(blocks) + extra[pos:]


# What infolist() gives of each central header, ZIP64 blocks aside.
INFO_FIELDS = ["orig_filename", "flag_bits", "compress_type", "date_time", "CRC",
               "compress_size", "file_size", "create_system", "create_version",
               "extract_version", "internal_attr", "external_attr", "comment"]


def info_fields(info, fields=INFO_FIELDS):
    got = {f: getattr(info, f) for f in fields}
    got["extra"] = extra_blocks(info.extra)
    return got


def shown(field, value):
    if field in ("external_attr", "CRC", "flag_bits"):
        return hex(value)
    if field == "extra":
        return value.hex() or "(none)"
    return repr(value)


def read_all(archive: Path):
    with zipfile.ZipFile(archive) as z:
        return z.comment, z.infolist(), {i.filename: z.read(i) for i in z.infolist()}


def check_zipfile(checks, original: Path, repaired: Path, leave_out=(), metadata=None,
                  archive_comment=True):
    """Every entry of the original but those left out reads back with its
    CRC-32 correct and the same contents; metadata names the entries whose
    central header fields must be the same too (None: all)."""
    comment_a, infos_a, data_a = read_all(original)
    try:
        with zipfile.ZipFile(repaired) as z:
            bad = z.testzip()
            checks.expect(bad is None, f"zipfile: testzip finds {bad!r} bad")
            comment_b, infos_b, data_b = z.comment, z.infolist(), {
                i.filename: z.read(i) for i in z.infolist()}
    except Exception as error:  # any refusal is a failure
        checks.expect(False, f"zipfile: {type(error).__name__}: {error}")
        return
    if archive_comment:
        checks.expect(comment_a == comment_b,
                      f"zipfile: archive comment {comment_b!r}, expected {comment_a!r}")
    names_a = [i.filename for i in infos_a if i.filename not in leave_out]
    names_b = [i.filename for i in infos_b]
    checks.expect(names_a == names_b, "zipfile: entries differ: " + name_diff(names_b, names_a))
    by_name = {i.filename: i for i in infos_b}
    for info in infos_a:
        name = info.filename
        if name in leave_out or name not in by_name:
            continue
        checks.expect(data_b[name] == data_a[name], f"zipfile: {name} reads wrong")
        if metadata is not None and name not in metadata:
            continue
        want, got = info_fields(info), info_fields(by_name[name])
        for field in want:
            checks.expect(want[field] == got[field],
                          f"zipfile: {name}: {field} {shown(field, got[field])}, "
                          f"expected {shown(field, want[field])}")
    for name in leave_out:
        checks.expect(name not in by_name, f"zipfile: {name} kept, though not whole")


def check_7z(checks, repaired: Path):
    result = run(["7z", "t", str(repaired)])
    checks.expect(result.returncode == 0 and "Everything is Ok" in text(result),
                  f"7z t exits {result.returncode}:\n{text(result)[-2000:]}")


def tree_of(folder: Path):
    """{relative path: (type, mode, mtime, contents or link target)}, links
    not followed; a link's own time is not set by unzip, so not kept."""
    found = {}
    for path in sorted(folder.rglob("*")):
        st = os.lstat(path)
        rel = path.relative_to(folder).as_posix()
        if stat.S_ISLNK(st.st_mode):
            found[rel] = ("link", stat.S_IMODE(st.st_mode), None, os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            found[rel] = ("dir", stat.S_IMODE(st.st_mode), int(st.st_mtime), None)
        else:
            found[rel] = ("file", stat.S_IMODE(st.st_mode), int(st.st_mtime), path.read_bytes())
    return found


def extract(checks, archive: Path, folder: Path, what):
    result = run(["unzip", "-q", "-d", str(folder), str(archive)])
    checks.expect(result.returncode == 0, f"unzip -q -d ({what}) exits {result.returncode}:\n"
                  + text(result)[-2000:])
    return tree_of(folder)


def describe(entry):
    kind, mode, mtime, value = entry
    if kind == "file":
        value = f"{len(value)} bytes, CRC-32 {zlib.crc32(value):08x}"
    return f"{kind} mode {mode:o} time {mtime} {value!r}"


def check_unzip(checks, original: Path, repaired: Path, scratch: Path, leave_out=(),
                writer=None):
    tree_a = extract(checks, original, scratch / "unzip-original", "original")
    tree_b = extract(checks, repaired, scratch / "unzip-repaired", "repaired")
    # A folder that has no entry of its own is made by unzip, at its time.
    listed = {name.rstrip("/") for name in unzip_names(checks, original)}
    for tree in (tree_a, tree_b):
        for name, (kind, mode, mtime, value) in tree.items():
            if kind == "dir" and name not in listed:
                tree[name] = (kind, mode, None, value)
    for name in leave_out:
        tree_a.pop(name.rstrip("/"), None)
    if writer in UNIX_WRITERS:
        # The fixture itself: unzip restores what the writer recorded.
        for name, kind, mode, value in tree_files():
            got = tree_a.get(name.rstrip("/"))
            if name in leave_out or got is None:
                continue
            checks.expect(got[0] == kind and (kind == "link" or got[1] == mode),
                          f"fixture: {name} extracts from the original as {describe(got)}")
    for name in sorted(set(tree_a) | set(tree_b)):
        a, b = tree_a.get(name), tree_b.get(name)
        if a is None or b is None:
            checks.expect(False, f"unzip: {name} extracted only from the "
                          f"{'original' if b is None else 'repair'}")
        elif a != b:
            checks.expect(False, f"unzip: {name} extracts as {describe(b)}, "
                          f"expected {describe(a)}")


def unzip_names(checks, archive: Path):
    """The names `unzip -l` lists, in its order."""
    result = run(["unzip", "-l", str(archive)])
    checks.expect(result.returncode == 0, f"unzip -l exits {result.returncode}:\n{text(result)}")
    lines = result.stdout.decode(errors="replace").splitlines()
    rules = [i for i, line in enumerate(lines) if line.startswith("---------")]
    if len(rules) < 2:
        return []
    names = []
    for line in lines[rules[0] + 1:rules[1]]:
        # The lines of a file comment follow its entry's line.
        match = re.match(r"^\s*\d+\s+\d{4}-\d\d-\d\d \d\d:\d\d   (.*)$", line)
        if match:
            names.append(match.group(1))
    return names


# ------------------------------------------------------------------ cases

def make_archive(writer, scratch: Path) -> Path:
    src = scratch / f"src-{writer}"
    src.mkdir()
    make_tree(src)
    out = scratch / f"{writer}.zip"
    WRITERS[writer][1](src, out)
    return out


def check_intact(arcmend, writer, scratch: Path, checks):
    original = make_archive(writer, scratch)
    repaired = scratch / f"{writer}-repaired.zip"
    print(f"--- {writer}: an intact archive, repaired")
    repair(arcmend, original, repaired)
    check_zipinfo(checks, original, repaired)
    check_zipfile(checks, original, repaired)
    check_7z(checks, repaired)
    check_unzip(checks, original, repaired, scratch, writer=writer)


def check_damaged(arcmend, scratch: Path, checks):
    original = make_archive("zip", scratch)
    archive = bytearray(original.read_bytes())
    with zipfile.ZipFile(original) as z:
        info = z.getinfo(STORED)
    if not checks.expect(info.compress_type == zipfile.ZIP_STORED and info.compress_size >= 1000,
                         f"fixture: {STORED} is not stored, or too small"):
        return
    name_len, extra_len = struct.unpack_from("<HH", archive, info.header_offset + 26)
    data_start = info.header_offset + 30 + name_len + extra_len
    at = data_start + info.compress_size // 2 - 32
    archive[at:at + 64] = bytes(b ^ 0xA5 for b in archive[at:at + 64])
    damaged = scratch / "damaged.zip"
    damaged.write_bytes(archive)
    repaired = scratch / "damaged-repaired.zip"
    print(f"--- zip: 64 bytes of {STORED}'s stored data overwritten, repaired with --verify")
    entries = repair(arcmend, damaged, repaired, verify=True)
    verdicts = {e["name"]: e["verdict"] for e in entries}
    checks.expect(verdicts.get(STORED) == "corrupted",
                  f"report: {STORED} is {verdicts.get(STORED)!r}, expected 'corrupted'")
    for name, verdict in verdicts.items():
        if name != STORED:
            checks.expect(verdict == "ok", f"report: {name} is {verdict!r}, expected 'ok'")
    leave_out = (STORED,)
    check_zipinfo(checks, original, repaired, leave_out)
    check_zipfile(checks, original, repaired, leave_out)
    check_7z(checks, repaired)
    check_unzip(checks, original, repaired, scratch, leave_out, writer="zip")


def layout(archive: bytes):
    """The central directory's offset and [(name, end of its local part,
    end of its central header)] of the entries, from the end record."""
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        pos = z.start_dir
        entries = []
        for info in z.infolist():
            name_len, extra_len = struct.unpack_from("<HH", archive, info.header_offset + 26)
            local_end = info.header_offset + 30 + name_len + extra_len + info.compress_size
            if info.flag_bits & 0x08:  # a data descriptor, with or without its signature
                local_end += 16 if archive[local_end:local_end + 4] == b"PK\x07\x08" else 12
            assert archive[pos:pos + 4] == b"PK\x01\x02", f"no central header at {pos}"
            name_len, extra_len, comment_len = struct.unpack_from("<HHH", archive, pos + 28)
            pos += 46 + name_len + extra_len + comment_len
            entries.append((info.filename, local_end, pos))
        return z.start_dir, entries


def check_cutoff(arcmend, scratch: Path, checks):
    for writer in ("zip", "zipfile", "bsdtar"):
        original = make_archive(writer, scratch)
        archive = original.read_bytes()
        start_dir, entries = layout(archive)
        half = start_dir + (len(archive) - start_dir) // 2
        deep_end = next(local_end for name, local_end, _ in entries if name.endswith(".txt")
                        and len(name.encode()) > 80)
        cuts = [("no central directory", start_dir, set()),
                ("half of its central directory", half,
                 {name for name, _, header_end in entries if header_end <= half}),
                # The long name's entry is the last, and the input's end follows it.
                ("cut right after the entry of the name over 80 bytes", deep_end, set())]
        for what, cut, surviving in cuts:
            label = f"{writer}-{cut}"
            print(f"--- {writer}: {what} ({len(surviving)} central headers whole)")
            damaged = scratch / f"{label}.zip"
            damaged.write_bytes(archive[:cut])
            repaired = scratch / f"{label}-repaired.zip"
            repair(arcmend, damaged, repaired)
            lost = {name for name, local_end, _ in entries if local_end > cut}
            check_zipfile(checks, original, repaired, leave_out=lost, metadata=surviving,
                          archive_comment=False)
            # unzip lists the entries in the order zipfile does.
            want = [name for name, (_, local_end, _) in
                    zip(unzip_names(checks, original), entries) if local_end <= cut]
            got = unzip_names(checks, repaired)
            # unzip 6.0 reads the name of an entry made on MS-DOS (host 0, as
            # the repair of an entry without a central header says) in code
            # page 437, UTF-8 flag or not, unless a 0x7075 block gives it:
            # only such non-ASCII names may read otherwise there.
            with zipfile.ZipFile(repaired) as z:
                infos = z.infolist()
            if len(infos) == len(got) == len(want):
                for info, (got_name, want_name) in zip(infos, zip(got, want)):
                    dos_read = (info.create_system == 0 and not want_name.isascii()
                                and b"\x75\x70" not in info.extra)
                    if got_name != want_name and not dos_read:
                        checks.expect(False, f"unzip -l: {got_name!r} in place of "
                                      f"{want_name!r} (host {info.create_system}, "
                                      f"flags {info.flag_bits:#x})")
            elif want != got:
                checks.expect(False, "unzip -l: names differ: " + name_diff(got, want, None))
            check_7z(checks, repaired)


# ------------------------------------------------------------------ local blocks

OWNER = (1234, 5678)  # the files' owner, when run as root


def make_small_tree(folder: Path):
    """A few files and a folder, of one time, owned by OWNER as root."""
    files = {"a.txt": b"the first file\n" * 30, "sub/b.bin": bytes(range(256)) * 4,
             "sub/c.txt": b"the last one\n"}
    for name, data in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if os.geteuid() == 0:
            os.chown(path, *OWNER)
    for path in sorted(folder.rglob("*"), key=lambda p: -len(p.parts)):
        os.utime(path, (MTIME, MTIME))
    return files


def ntfs_block(seconds):
    """0x000a: the three NTFS times, in 100 ns since 1601."""
    ticks = (seconds + 11644473600) * 10_000_000
    times = struct.pack("<HHQQQ", 1, 24, ticks, ticks, ticks)
    return struct.pack("<HH", 0x000a, 4 + len(times)) + bytes(4) + times


def write_zipfile_blocks(src: Path, out: Path):
    """Python's zipfile, with blocks of its caller's making in both headers:
    NTFS times, the JAR marker on the first entry, a Unicode path on the
    last."""
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        names = sorted(p.relative_to(src).as_posix() for p in src.rglob("*") if p.is_file())
        for i, name in enumerate(names):
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            extra = ntfs_block(MTIME)
            if i == 0:
                extra = struct.pack("<HH", 0xCAFE, 0) + extra
            if i == len(names) - 1:
                extra += unicode_path_block(name.encode(), name.replace(".txt", "-\u00fc.txt"))
            info.extra = extra
            z.writestr(info, (src / name).read_bytes())


SMALL_TOP = ["a.txt", "sub"]
LOCAL_WRITERS = {
    "zip": (["zip"], lambda src, out: checked(run(["zip", "-qr", str(out), *SMALL_TOP], cwd=src),
                                              "zip")),
    "zip -X": (["zip"], lambda src, out: checked(
        run(["zip", "-qrX", str(out), *SMALL_TOP], cwd=src), "zip")),
    "bsdtar": (["bsdtar"], lambda src, out: checked(
        run(["bsdtar", "--format", "zip", "-cf", str(out), *SMALL_TOP], cwd=src), "bsdtar")),
    "zipfile": ([], write_zipfile_blocks),
    "jar": (["jar"], lambda src, out: checked(
        run(["jar", "cf", str(out), *[a for top in SMALL_TOP for a in ("-C", str(src), top)]]),
        "jar")),
}


def zipinfo_blocks(archive: Path):
    """{name: lines} of `zipinfo -v`: the times a 0x5455 block gives and the
    lines that list the central header's extra blocks."""
    out = run(["zipinfo", "-v", str(archive)]).stdout.decode(errors="replace")
    listed = {}
    for piece in ENTRY_HEADING.split(out)[1:]:
        lines = [line for line in piece.splitlines() if not SPAN.search(line)]
        name = next((line.strip() for line in lines if line.strip()), "")
        kept, inside = [], False
        for line in lines:
            if "UT extra field modtime" in line:
                kept.append(line)
            elif "extra field contains:" in line:
                inside = True
            elif inside and (not line.strip() or "file comment" in line):
                inside = False
            if inside:
                kept.append(line)
        listed[name] = kept
    return listed


def central_form(writer, blocks):
    """The central form of the original's central blocks, as the repair
    makes it from the local ones: bsdtar writes all its times in the
    directory too, where the form holds the modification time alone."""
    if writer != "bsdtar":
        return blocks
    return [(i, d[:5] if i == 0x5455 and d[0] & 1 else d) for i, d in blocks]


def parsed_blocks(extra: bytes):
    blocks, pos = [], 0
    while len(extra) - pos >= 4:
        block_id, length = struct.unpack_from("<HH", extra, pos)
        if block_id != 0x0001:
            blocks.append((block_id, extra[pos + 4:pos + 4 + length]))
        pos += 4 + length
    return blocks


def extracted_files(checks, archive: Path, reader, folder: Path, what):
    """{name: (contents, time, owner)} of the files a reader extracts, links
    not followed; the owner only when run as root, where readers set it."""
    command = (["unzip", "-qX", "-d", str(folder), str(archive)] if reader == "unzip -X"
               else ["bsdtar", "-xpf", str(archive), "-C", str(folder)])
    folder.mkdir(parents=True)
    result = run(command)
    checks.expect(result.returncode == 0, f"{what}: {reader} exits {result.returncode}: "
                  + text(result)[-500:])
    found = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file() and not path.is_symlink():
            st = path.stat()
            owner = (st.st_uid, st.st_gid) if os.geteuid() == 0 else None
            found[path.relative_to(folder).as_posix()] = (path.read_bytes(), int(st.st_mtime),
                                                          owner)
    return found


def check_extracted(checks, original: Path, repaired: Path, folder: Path, what):
    """unzip -X and bsdtar -p extract the repair's files as the original's:
    names, contents, times and, run as root, owners."""
    for reader in ("unzip -X", "bsdtar -p"):
        label = reader.split()[0]
        want = extracted_files(checks, original, reader, folder / f"{label}-original", what)
        got = extracted_files(checks, repaired, reader, folder / f"{label}-repaired", what)
        # jar writes its manifest at the time it runs.
        checks.expect(all(time == MTIME for name, (_, time, _) in want.items()
                          if not name.startswith("META-INF/")),
                      f"fixture: {reader} extracts the original of {what} with other times")
        for name in sorted(set(want) | set(got)):
            a, b = want.get(name), got.get(name)
            if a != b:
                checks.expect(False, f"{what}: {reader} extracts {name} as "
                              f"{None if b is None else (len(b[0]), b[1], b[2])}, expected "
                              f"{None if a is None else (len(a[0]), a[1], a[2])}")


def check_four_readers(checks, archive: Path, files, what, scratch: Path, extract=True):
    """zipfile, unzip, 7z and bsdtar read every entry whole: files maps each
    name to its contents, as zipfile reads them; bsdtar's files are compared
    too when extract is set."""
    try:
        with zipfile.ZipFile(archive) as z:
            checks.expect(z.testzip() is None, f"{what}: zipfile finds a bad entry")
            got = {i.filename: z.read(i) for i in z.infolist()}
        checks.expect(got == files,
                      f"{what}: zipfile reads {sorted(got)}, expected {sorted(files)}")
    except Exception as error:  # any refusal is a failure
        checks.expect(False, f"{what}: zipfile: {type(error).__name__}: {error}")
    result = run(["unzip", "-tqq", str(archive)])
    checks.expect(result.returncode == 0, f"{what}: unzip -t exits {result.returncode}: "
                  + text(result)[-500:])
    check_7z(checks, archive)
    result = run(["bsdtar", "-tf", str(archive)])
    listed = result.stdout.decode(errors="replace").splitlines()
    checks.expect(result.returncode == 0 and len(listed) == len(files),
                  f"{what}: bsdtar -t exits {result.returncode}, lists {listed}: "
                  + text(result)[-500:])
    if extract:
        folder = scratch / ("bsdtar-" + re.sub(r"\W+", "-", what))
        folder.mkdir(parents=True)
        run(["bsdtar", "-xf", str(archive), "-C", str(folder)])
        for name, data in files.items():
            path = folder / name
            checks.expect(name.endswith("/") or (path.is_file() and path.read_bytes() == data),
                          f"{what}: bsdtar extracts {name} wrong")


def check_localblocks(arcmend, scratch: Path, checks):
    for writer, (tools, write) in LOCAL_WRITERS.items():
        if any(shutil.which(tool) is None for tool in tools):
            print(f"--- {writer}: skipped, {', '.join(tools)} not installed")
            continue
        label = re.sub(r"\W+", "-", writer)
        src = scratch / f"local-src-{label}"
        src.mkdir()
        make_small_tree(src)
        original = scratch / f"local-{label}.zip"
        write(src, original)
        archive = original.read_bytes()
        with zipfile.ZipFile(original) as z:
            cut, infos = z.start_dir, z.infolist()
        print(f"--- {writer}: no central directory")
        damaged = scratch / f"local-{label}-cut.zip"
        damaged.write_bytes(archive[:cut])
        repaired = scratch / f"local-{label}-repaired.zip"
        repair(arcmend, damaged, repaired)
        want = zipinfo_blocks(original)
        if writer == "bsdtar":
            want = {name: [line.replace("and 13 data bytes", "and 5 data bytes") for line in lines]
                    for name, lines in want.items()}
        got = zipinfo_blocks(repaired)
        for name in want:
            checks.expect(got.get(name) == want[name], f"{writer}: zipinfo -v lists for {name}:\n"
                          + show_diff(want[name], got.get(name, []), "original", "repaired"))
        with zipfile.ZipFile(repaired) as z:
            carried = {i.filename: parsed_blocks(i.extra) for i in z.infolist()}
        for info in infos:
            expected = central_form(writer, parsed_blocks(info.extra))
            checks.expect(carried.get(info.filename) == expected,
                          f"{writer}: {info.filename} carries {carried.get(info.filename)}, "
                          f"expected {expected}")
        with zipfile.ZipFile(original) as z:
            readable = {i.filename: z.read(i) for i in z.infolist()}
        # Extracted files are compared with the original's below: readers
        # take the names of Unicode-path blocks, which zipfile does not.
        check_four_readers(checks, repaired, readable, writer, scratch / f"local-read-{label}",
                           extract=False)
        check_extracted(checks, original, repaired, scratch / f"local-out-{label}", writer)


# ------------------------------------------------------------------ witness

def plain(data: bytes, method):
    """What data as stored decodes to."""
    return zlib.decompress(data, -15) if method == 8 else data


def build_archive(entries, with_directory=True):
    """(name, data as stored, extra, method, uncompressed size or None) each:
    the local parts, then, unless told not to, the central headers as
    Info-ZIP writes them and the end record."""
    parts, headers = b"", b""
    for name, data, extra, method, size in entries:
        fields = (method, 0x6000, 0x58A1, zlib.crc32(plain(data, method)), len(data),
                  len(data) if size is None else size, len(name), len(extra))
        headers += (struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, *fields, 0, 0, 0,
                                0o100644 << 16, len(parts)) + name + extra)
        parts += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, *fields) + name + extra + data
    if not with_directory:
        return parts
    return (parts + headers + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries),
                                          len(entries), len(headers), len(parts), 0))


def stored_blocks(data: bytes, block=8):
    """Deflate data that is a run of stored blocks of a few bytes each:
    sound, yet far larger than what it decodes to (as a writer that flushes
    often makes it)."""
    out = b""
    for at in range(0, len(data), block):
        piece = data[at:at + block]
        final = 1 if at + block >= len(data) else 0
        out += bytes([final]) + struct.pack("<HH", len(piece), len(piece) ^ 0xFFFF) + piece
    return out


def report_of(arcmend, archive: Path, out: Path, *options):
    result = checked(run([arcmend, *options, "--report", "-", "-o", str(out), str(archive)]),
                     "arcmend")
    return json.loads(result.stdout)["archives"][0]


def check_witness(arcmend, scratch: Path, checks):
    ut = struct.pack("<HHB", 0x5455, 5, 1) + struct.pack("<I", MTIME)
    good, last = b"good data\n" * 10, b"the last file\n"

    print("--- an entry whose local extra field does not parse, under --verify")
    padded = bytes(range(256))
    entries = [(b"good.txt", good, ut, 0, None),
               (b"padded.bin", padded, ut + b"\xff" * 5, 0, None),
               (b"last.txt", last, ut, 0, None)]
    # Its central header holds the field as it should be.
    archive = build_archive(entries)
    damaged = scratch / "padded.zip"
    damaged.write_bytes(archive)
    checks.expect(run(["unzip", "-tqq", str(damaged)]).returncode != 0,
                  "fixture: unzip accepts the damaged extra field")
    repaired = scratch / "padded-repaired.zip"
    found = report_of(arcmend, damaged, repaired, "--verify")
    warned = [w["code"] for e in found["entries"] if e["name"] == "padded.bin"
              for w in e.get("warnings", [])]
    checks.expect(warned == ["extra-field-unparsed"], f"padded.bin warns {warned}")
    check_four_readers(checks, repaired, {"good.txt": good, "padded.bin": padded,
                                          "last.txt": last}, "unparsed extra field", scratch)

    print("--- Unicode paths, no central directory")
    for what, name, shown in (("escape bytes and a newline", "sub/\x1b[31mred\x1b[0m\nline.txt",
                               "readme.txt"),
                              ("a name that passes", "r\u00e9sum\u00e9.txt", "r\u00e9sum\u00e9.txt")):
        archive = build_archive([(b"readme.txt", good, unicode_path_block(b"readme.txt", name),
                                  0, None)], False)
        damaged = scratch / "unicode.zip"
        damaged.write_bytes(archive)
        repaired = scratch / f"unicode-{len(name)}-repaired.zip"
        lines = checked(run([arcmend, "-o", str(repaired), str(damaged)]), "arcmend").stdout
        checks.expect(f"\n{shown}\t seems to be OK\n".encode() in lines,
                      f"Unicode path, {what}: the lines say {lines!r}")
        listed = [n.strip() for n in unzip_names(checks, repaired)]
        checks.expect(listed == [shown], f"Unicode path, {what}: unzip lists {listed}")
        listed = run(["bsdtar", "-tf", str(repaired)]).stdout.decode().splitlines()
        checks.expect(listed == [shown], f"Unicode path, {what}: bsdtar lists {listed}")

    print("--- sizes its own central header vouches for")
    # As docProps/app.xml in Apache POI's 55733.docx: more than the
    # allowance for a damaged size larger than it decodes to.
    text_ = b"<Properties>application properties</Properties>\n" * 3
    deflated = stored_blocks(text_)
    assert len(deflated) - len(text_) > len(text_) // 8 + len(text_) // 64 + 64
    entries = [(b"docProps/app.xml", deflated, b"", 8, len(text_)),
               (b"last.txt", last, b"", 0, None)]
    whole = build_archive(entries)
    for what, archive, reason in (("with its directory", whole, "sound"),
                                  ("without it", build_archive(entries, False),
                                   "size-unexplained")):
        damaged = scratch / f"vouched-{what.split()[0]}.zip"
        damaged.write_bytes(archive)
        repaired = scratch / f"vouched-{what.split()[0]}-repaired.zip"
        found = report_of(arcmend, damaged, repaired)
        got = {e["name"]: e["reason"] for e in found["entries"]}.get("docProps/app.xml")
        checks.expect(got == reason, f"vouched sizes, {what}: docProps/app.xml is {got}")
        kept = {"last.txt": last}
        if reason == "sound":
            kept["docProps/app.xml"] = text_
        check_four_readers(checks, repaired, kept, f"vouched sizes, {what}", scratch)

    print("--- an entry recovered from the directory, counted once")
    source = io.BytesIO()
    with zipfile.ZipFile(source, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ("first.txt", "middle.txt", "last.txt"):
            z.writestr(name, (name * 50).encode())
    archive = bytearray(source.getvalue())
    archive[archive.find(b"PK\x03\x04", 1) + 30] = 0x07  # a control byte in the name
    damaged = scratch / "recovered.zip"
    damaged.write_bytes(bytes(archive))
    repaired = scratch / "recovered-repaired.zip"
    found = report_of(arcmend, damaged, repaired, "--verify")
    checks.expect(found["summary"]["found"] == 3 and found["summary"]["ok"] == 3,
                  f"recovered: summary {found['summary']}")
    names = [(e["name"], e["reason"]) for e in found["entries"]]
    checks.expect(names == [("first.txt", "verified"), ("middle.txt", "rebuilt-from-directory"),
                            ("last.txt", "verified")], f"recovered: entries {names}")
    check_four_readers(checks, repaired, {n: (n * 50).encode() for n in
                                          ("first.txt", "middle.txt", "last.txt")},
                       "recovered", scratch)

    print("--- the archive comment before junk")
    comment = b"the archive's comment"
    source = io.BytesIO()
    with zipfile.ZipFile(source, "w") as z:
        z.comment = comment
        z.writestr("a.txt", good)
    intact = source.getvalue()
    short = bytearray(intact + b"!")  # its length one byte short of the file's end
    for what, archive, want in (("junk after the end record", intact + b"trailing junk", comment),
                                ("a length one byte short", bytes(short), comment)):
        damaged = scratch / f"comment-{len(archive)}.zip"
        damaged.write_bytes(archive)
        repaired = scratch / f"comment-{len(archive)}-repaired.zip"
        repair(arcmend, damaged, repaired)
        with zipfile.ZipFile(repaired) as z:
            checks.expect(z.comment == want, f"comment, {what}: {z.comment!r}")
        listed = run(["unzip", "-z", str(repaired)]).stdout
        checks.expect(comment in listed, f"comment, {what}: unzip -z shows {listed!r}")
        check_four_readers(checks, repaired, {"a.txt": good}, f"comment, {what}", scratch)

    print("--- a 0xFFFF padding block in both headers")
    source = io.BytesIO()
    with zipfile.ZipFile(source, "w") as z:
        info = zipfile.ZipInfo("aligned.bin", date_time=(2024, 5, 1, 12, 0, 0))
        info.extra = ut + struct.pack("<HH", 0xFFFF, 3) + bytes(3)
        z.writestr(info, padded)
    original = scratch / "ffff.zip"
    original.write_bytes(source.getvalue())
    repaired = scratch / "ffff-repaired.zip"
    repair(arcmend, original, repaired)
    checks.expect(zipinfo_blocks(repaired) == zipinfo_blocks(original),
                  "0xFFFF: zipinfo -v lists other blocks:\n" + show_diff(
                      zipinfo_blocks(original).get("aligned.bin", []),
                      zipinfo_blocks(repaired).get("aligned.bin", []), "original", "repaired"))
    check_four_readers(checks, repaired, {"aligned.bin": padded}, "0xFFFF", scratch)

    print("--- an empty file whose local header is gone, under --verify")
    source = io.BytesIO()
    with zipfile.ZipFile(source, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("first.txt", good)
        z.writestr(zipfile.ZipInfo("_xmlsignatures/origin.sigs"), b"")
        z.writestr("last.txt", last)
    archive = bytearray(source.getvalue())
    with zipfile.ZipFile(io.BytesIO(bytes(archive))) as z:
        at = z.getinfo("_xmlsignatures/origin.sigs").header_offset
    length = 30 + len("_xmlsignatures/origin.sigs")
    archive[at:at + length] = b"Z" * length
    damaged = scratch / "empty.zip"
    damaged.write_bytes(bytes(archive))
    repaired = scratch / "empty-repaired.zip"
    found = report_of(arcmend, damaged, repaired, "--verify")
    names = [e["name"] for e in found["entries"] if e["verdict"] == "ok"]
    checks.expect("_xmlsignatures/origin.sigs" in names, f"empty: kept {names}")
    check_four_readers(checks, repaired, {"first.txt": good, "_xmlsignatures/origin.sigs": b"",
                                          "last.txt": last}, "empty", scratch)


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    arcmend, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    # Names that a reader got wrong are printed as they came.
    sys.stdout.reconfigure(errors="backslashreplace")
    missing = [tool for tool in READERS + CASES[case] if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: {case}: {', '.join(missing)} not installed")
        return 77
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="arcmend-meta-") as tmp:
        scratch = Path(tmp)
        try:
            if case == "damaged":
                check_damaged(arcmend, scratch, checks)
            elif case == "cutoff":
                check_cutoff(arcmend, scratch, checks)
            elif case == "localblocks":
                check_localblocks(arcmend, scratch, checks)
            elif case == "witness":
                check_witness(arcmend, scratch, checks)
            else:
                check_intact(arcmend, case, scratch, checks)
        except Exception as error:  # a writer or arcmend that fails is a failure
            checks.expect(False, f"{type(error).__name__}: {error}")
    print(f"{case}: {checks.failures} difference(s)" if checks.failures else f"{case}: all kept")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
