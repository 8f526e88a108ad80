#!/usr/bin/env python3
"""Archives from real writers, damaged in real ways, repaired by arcmend and
read back by real readers.

Usage: real_readers.py ARCMEND WRITER     one writer, every kind of damage
       real_readers.py ARCMEND many       70,000 entries, listed in full

WRITER is one of: zip, zip-encrypted, zip-stream, zipfile-stream, jar,
bsdtar, 7z, and the ZIP64 writers zip64, zip64-stream, zipfile64,
zipfile64-stream, bsdtar64, zip-stdin, zip-stdin-stream, 7z-stdin,
7z-stdin-stream. Exits 0 when every check passed, 77 when the writer is not
installed, 1 otherwise.

Which entries come through a damage intact is decided from the writer's own
central directory (each entry's local header offset and sizes, its data
descriptor included) against the bytes that the damage changed or removed,
never from what arcmend reports. Every intact entry must then be readable
with its CRC-32 correct by each reader: Python's zipfile (read and testzip),
`unzip -t`, `7z t` and `bsdtar`. Entries that the damage hit may or may not
be kept; nothing is asserted about them.
"""
import io
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from pipestream import Unseekable  # noqa: E402

PASSWORD = "secret"
ENTRIES_DIR = "docs/"  # a directory entry every writer records


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=300, **kwargs)


# ------------------------------------------------------------------ writers

def make_sources(folder: Path):
    """The files every writer archives: text that deflates well, random bytes
    that do not, an empty file and a directory."""
    rng = random.Random(4)
    (folder / "docs").mkdir()
    (folder / "data").mkdir()
    (folder / "readme.txt").write_bytes(b"ArcMend reads what writers wrote.\n" * 200)
    (folder / "docs" / "empty.txt").write_bytes(b"")
    (folder / "docs" / "notes.txt").write_bytes(b"one note\n" * 30)
    (folder / "data" / "random.bin").write_bytes(bytes(rng.getrandbits(8) for _ in range(20000)))
    (folder / "data" / "zeros.bin").write_bytes(bytes(9000))
    (folder / "last.txt").write_bytes(b"the last entry\n")


TOP_LEVEL = ["readme.txt", "docs", "data", "last.txt"]


def zipfile_stream(src: Path) -> bytes:
    stream = Unseekable()
    with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
        for path in sorted(src.rglob("*")):
            name = path.relative_to(src).as_posix() + ("/" if path.is_dir() else "")
            method = zipfile.ZIP_STORED if path.name == "random.bin" else zipfile.ZIP_DEFLATED
            z.write(path, name, compress_type=method)
    return bytes(stream.data)


def zipfile64(stream_type):
    """Python's zipfile with force_zip64 on every file: sizes in a ZIP64
    block, and into an unseekable stream 24-byte data descriptors."""
    def write(src: Path) -> bytes:
        stream = stream_type()
        with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
            for path in sorted(src.rglob("*")):
                name = path.relative_to(src).as_posix()
                if path.is_dir():
                    z.write(path, name + "/")
                    continue
                info = zipfile.ZipInfo.from_file(path, name)
                info.compress_type = (zipfile.ZIP_STORED if path.name == "random.bin"
                                      else zipfile.ZIP_DEFLATED)
                with z.open(info, "w", force_zip64=True) as dest:
                    dest.write(path.read_bytes())
        return bytes(stream.getvalue() if isinstance(stream, io.BytesIO) else stream.data)
    return write


def stdin_writer(args, output):
    """A writer that archives its standard input as one entry: into a pipe
    ("-"), into a file its standard output is redirected to (">"), or into a
    file it names itself. Each writes ZIP64 local headers, since the size is
    not known in advance."""
    def write(src: Path) -> bytes:
        data = (src / "readme.txt").read_bytes()
        target = src / "out.zip"
        with open(target, "wb") if output == ">" else open(os.devnull, "wb") as out:
            result = subprocess.run(args, input=data, cwd=src, timeout=300, stderr=subprocess.PIPE,
                                    stdout=out if output == ">" else subprocess.PIPE)
        if result.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {result.stderr.decode(errors='replace')}")
        if output == "-":
            return result.stdout
        archive = target.read_bytes()
        target.unlink()
        return archive
    return write


def with_directory_offset(write):
    """Info-ZIP with -fz into a pipe ends its archive with an end record
    whose directory offset is 0xFFFFFFFF and no ZIP64 end record, which
    unzip, zipfile and 7z all refuse. The offset is put in, so that the
    writer's directory can tell the test where each entry lies."""
    def fixed(src: Path) -> bytes:
        archive = bytearray(write(src))
        end = len(archive) - 22
        size, offset = struct.unpack_from("<II", archive, end + 12)
        if offset == 0xFFFFFFFF:
            struct.pack_into("<I", archive, end + 16, end - size)
        return bytes(archive)
    return fixed


def command_writer(args, output="out.zip"):
    def write(src: Path) -> bytes:
        result = run(args, cwd=src)
        if result.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {result.stderr.decode(errors='replace')}")
        if output == "-":
            return result.stdout
        data = (src / output).read_bytes()
        (src / output).unlink()
        return data
    return write


WRITERS = {
    # Info-ZIP zip into a file: sizes in the local headers, no descriptors.
    "zip": (["zip"], command_writer(["zip", "-q", "-r", "-X", "out.zip", *TOP_LEVEL])),
    # Traditional PKWARE encryption: 12 more bytes per entry, and descriptors.
    "zip-encrypted": (["zip"], command_writer(
        ["zip", "-q", "-r", "-X", "-P", PASSWORD, "out.zip", *TOP_LEVEL])),
    # Info-ZIP zip into a pipe: data descriptors.
    "zip-stream": (["zip"], command_writer(["zip", "-q", "-r", "-X", "-", *TOP_LEVEL], "-")),
    # Python's zipfile into an unseekable stream: data descriptors.
    "zipfile-stream": ([], zipfile_stream),
    # jar: a META-INF/ directory entry deflated to 2 bytes, descriptors.
    "jar": (["jar"], command_writer(["jar", "cf", "out.zip", *TOP_LEVEL])),
    "bsdtar": (["bsdtar"], command_writer(["bsdtar", "--format", "zip", "-cf", "out.zip", *TOP_LEVEL])),
    "7z": (["7z"], command_writer(["7z", "a", "-tzip", "-bd", "-bso0", "out.zip", *TOP_LEVEL])),
    # ZIP64 writers. Info-ZIP with -fz into a file: sizes 0xFFFFFFFF in the
    # local headers and [U, C] in a ZIP64 block after the 0x5455 and 0x7875
    # blocks, the form it gives standard input written into a file.
    "zip64": (["zip"], command_writer(["zip", "-q", "-r", "-X", "-fz", "out.zip", *TOP_LEVEL])),
    # Into a pipe: [U, 0] in the block and 24-byte descriptors.
    "zip64-stream": (["zip"], with_directory_offset(command_writer(
        ["zip", "-q", "-r", "-X", "-fz", "-", *TOP_LEVEL], "-"))),
    # force_zip64 into a file: [U, C]; into a pipe: [0, 0] and 24-byte descriptors.
    "zipfile64": ([], zipfile64(io.BytesIO)),
    "zipfile64-stream": ([], zipfile64(Unseekable)),
    # bsdtar's zip64 option, into a pipe: descriptors of 24 bytes after every
    # entry, [U, 0] (deflated) or [U, U] (stored) after its other blocks.
    "bsdtar64": (["bsdtar"], command_writer(
        ["bsdtar", "--format", "zip", "--options", "zip:zip64", "-cf", "-", *TOP_LEVEL], "-")),
    # Standard input: Info-ZIP names the entry "-"; 7z is told a name.
    "zip-stdin": (["zip"], stdin_writer(["zip", "-q", "-", "-"], ">")),
    "zip-stdin-stream": (["zip"], stdin_writer(["zip", "-q", "-", "-"], "-")),
    "7z-stdin": (["7z"], stdin_writer(["7z", "a", "-tzip", "-bd", "-bso0", "-sireadme.txt",
                                       "out.zip"], "out.zip")),
    "7z-stdin-stream": (["7z"], stdin_writer(["7z", "a", "-tzip", "-bd", "-sireadme.txt",
                                              "-so", "out.zip"], "-")),
}


def has_zip64_block(archive: bytes, extra_start: int, extra_len: int) -> bool:
    """Whether a local extra field holds a whole ZIP64 block (ID 0x0001)."""
    pos, end = extra_start, extra_start + extra_len
    while end - pos >= 4:
        block_id, length = struct.unpack_from("<HH", archive, pos)
        if pos + 4 + length > end:
            return False
        if block_id == 1:
            return True
        pos += 4 + length
    return False


# ------------------------------------------------------------------- layout

class Part:
    """One entry's local part in the writer's archive: header to the end of
    its data descriptor."""

    def __init__(self, name, start, data_start, end):
        self.name, self.start, self.data_start, self.end = name, start, data_start, end


def layout(archive: bytes):
    """Local parts and the central directory's offset, from the writer's own
    central directory."""
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        parts = []
        for info in z.infolist():
            off = info.header_offset
            sig, = struct.unpack_from("<I", archive, off)
            assert sig == 0x04034B50, f"{info.filename}: no local header at {off}"
            name_len, extra_len = struct.unpack_from("<HH", archive, off + 26)
            data_start = off + 30 + name_len + extra_len
            end = data_start + info.compress_size
            if info.flag_bits & 0x08:
                has_sig = archive[end:end + 4] == b"PK\x07\x08"
                wide = has_zip64_block(archive, off + 30 + name_len, extra_len)
                end += (24 if wide else 16) - (0 if has_sig else 4)
            parts.append(Part(info.filename, off, data_start, end))
        return sorted(parts, key=lambda p: p.start), z.start_dir


def expected_contents(archive: bytes, encrypted: bool):
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        pwd = PASSWORD.encode() if encrypted else None
        return {i.filename: z.read(i, pwd=pwd) for i in z.infolist()}


# ------------------------------------------------------------------ damages

def second_archive() -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("second/one.txt", b"from the second archive\n" * 10)
        z.writestr("second/two.bin", bytes(range(256)) * 4, zipfile.ZIP_STORED)
    return buf.getvalue()


def sfx_prefix() -> bytes:
    rng = random.Random(7)
    stub = bytearray(b"MZ" + bytes(rng.getrandbits(8) for _ in range(6000)))
    return bytes(stub).replace(b"PK", b"pk")


def damages(archive: bytes):
    """Yields (what it models, damaged bytes, names intact, names that must
    be absent)."""
    parts, dir_offset = layout(archive)
    dir_size = len(archive) - dir_offset
    names = [p.name for p in parts]

    yield ("central directory cut off in its middle (a download that stopped there)",
           archive[:dir_offset + dir_size // 2], names, [])

    last_end = max(p.end for p in parts)
    yield ("cut right after the last entry, that is after its data descriptor where the "
           "writer wrote one (a stream that was never finished)", archive[:last_end], names, [])

    yield ("6 KiB self-extractor program before the archive",
           sfx_prefix() + archive, names, [])

    # Damage inside an entry leaves the others intact; a one-entry archive
    # (from standard input) has no other.
    if len(parts) > 1:
        big = max(parts[1:], key=lambda p: p.end - p.start)
        cut = big.start + (big.end - big.start) // 2
        yield (f"cut in the middle of {big.name} (a truncated copy)",
               archive[:cut], [p.name for p in parts if p.end <= cut], [])

        block = -(-max(big.data_start, 1) // 4096) * 4096  # the first 4 KiB boundary in its data
        damaged = archive[:block] + bytes(4096) + archive[block + 4096:]
        yield (f"4 KiB block zeroed at {block} (a bad disk sector)", damaged[:len(archive)],
               [p.name for p in parts if p.end <= block or p.start >= block + 4096], [])

    second = second_archive()
    yield ("a second archive appended after the first (two downloads glued together)",
           archive + second, names + ["second/one.txt", "second/two.bin"], [])

    # Into a file the outer writer gives sizes in its local headers; into a
    # pipe it writes data descriptors, and the inner archive's own descriptor
    # signatures then stand in the outer entry's data before its descriptor.
    for outer_target, stream in (("a file", io.BytesIO()), ("a pipe", Unseekable())):
        with zipfile.ZipFile(stream, "w", zipfile.ZIP_STORED) as z:
            z.writestr("inner.zip", archive)
            z.writestr("after.txt", b"after the inner archive\n")
        outer = bytes(stream.getvalue() if isinstance(stream, io.BytesIO) else stream.data)
        outer_parts, outer_dir = layout(outer)
        yield (f"this archive stored inside another written into {outer_target}, whose "
               "central directory is lost: the inner entries must stay inside inner.zip",
               outer[:outer_dir], [p.name for p in outer_parts], names)


# ------------------------------------------------------------------ readers

class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, what):
        if not ok:
            self.failures.append(what)
            print("FAIL:", what)
        return ok


def text(result):
    return (result.stdout + result.stderr).decode(errors="replace")


def check_zipfile(checks, repaired, intact, absent, expected, pwd):
    try:
        with zipfile.ZipFile(repaired) as z:
            if pwd:
                z.setpassword(pwd.encode())
            listed = set(z.namelist())
            for name in intact:
                checks.expect(z.read(name) == expected[name], f"zipfile: {name} reads wrong")
            bad = z.testzip()
            checks.expect(bad not in intact, f"zipfile: testzip finds intact {bad} bad")
            for name in absent:
                checks.expect(name not in listed, f"zipfile: {name} pulled out of inner.zip")
    except Exception as error:  # any refusal of the archive is a failure
        checks.expect(False, f"zipfile: {type(error).__name__}: {error}")


def check_unzip(checks, repaired, intact, pwd):
    result = run(["unzip", "-t", *(["-P", pwd] if pwd else []), str(repaired), *intact])
    out = text(result)
    if not checks.expect(result.returncode == 0, f"unzip -t exit {result.returncode}:\n{out}"):
        return
    for name in intact:
        checks.expect(re.search(r"testing: " + re.escape(name) + r"\s+OK", out),
                      f"unzip -t: {name} not tested OK:\n{out}")


def check_7z(checks, repaired, intact, pwd):
    password = ["-p" + (pwd or "")]
    files = [n for n in intact if not n.endswith("/")]
    if files:
        result = run(["7z", "t", *password, str(repaired), "--", *files])
        checks.expect(result.returncode == 0 and "Everything is Ok" in text(result),
                      f"7z t exit {result.returncode}:\n{text(result)}")
    result = run(["7z", "l", "-slt", *password, str(repaired)])
    listed = set(re.findall(r"^Path = (.*)$", text(result), re.M))
    for name in intact:
        checks.expect(name.rstrip("/") in listed, f"7z l: {name} not listed:\n{text(result)}")


def check_bsdtar(checks, repaired, intact, expected, pwd, scratch: Path):
    result = run(["bsdtar", "-tf", str(repaired)])
    if not checks.expect(result.returncode == 0, f"bsdtar -tf exit {result.returncode}:\n{text(result)}"):
        return
    listed = set(result.stdout.decode(errors="replace").splitlines())
    for name in intact:
        checks.expect(name in listed, f"bsdtar -tf: {name} not listed")
    # Extracting checks each entry's CRC-32; the content is compared too.
    files = [n for n in intact if not n.endswith("/")]
    out = scratch / "bsdtar-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    if files:
        result = run(["bsdtar", "-xf", str(repaired), "-C", str(out),
                      *(["--passphrase", pwd] if pwd else []), "--", *files])
        if checks.expect(result.returncode == 0, f"bsdtar -x exit {result.returncode}:\n{text(result)}"):
            for name in files:
                got = (out / name).read_bytes() if (out / name).is_file() else None
                checks.expect(got == expected[name], f"bsdtar -x: {name} extracts wrong")


def repair(arcmend, damaged: bytes, scratch: Path) -> Path:
    src = scratch / "damaged.zip"
    src.write_bytes(damaged)
    out = scratch / "repaired.zip"
    result = run([arcmend, "-q", "-o", str(out), str(src)])
    if result.returncode != 0:
        raise RuntimeError(f"arcmend failed: {text(result)}")
    return out


def check_writer(arcmend, writer):
    needs, write = WRITERS[writer]
    missing = [tool for tool in needs if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: {writer}: {', '.join(missing)} not installed")
        return 77
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="arcmend-readers-") as tmp:
        scratch = Path(tmp)
        src = scratch / "src"
        src.mkdir()
        make_sources(src)
        archive = write(src)
        pwd = PASSWORD if writer == "zip-encrypted" else None
        expected = expected_contents(archive, pwd is not None)
        expected.update(expected_contents(second_archive(), False))
        expected["inner.zip"] = archive
        expected["after.txt"] = b"after the inner archive\n"
        for what, damaged, intact, absent in damages(archive):
            print(f"--- {writer}: {what}: {len(intact)} entries intact")
            assert intact, "every damage leaves some entry intact"
            repaired = repair(arcmend, damaged, scratch)
            before = len(checks.failures)
            # The stored inner archive itself is not encrypted.
            entry_pwd = None if absent else pwd
            check_zipfile(checks, repaired, intact, absent, expected, entry_pwd)
            check_unzip(checks, repaired, intact, entry_pwd)
            check_7z(checks, repaired, intact, entry_pwd)
            check_bsdtar(checks, repaired, intact, expected, entry_pwd, scratch)
            if len(checks.failures) > before:
                print(f"    (damage modelled: {what})")
    return 1 if checks.failures else 0


# ------------------------------------------------------------- many entries

def check_many(arcmend, count=70000):
    """More entries than the end record's 16-bit count holds: the repair
    needs its ZIP64 end record for readers to see them all."""
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="arcmend-many-") as tmp:
        scratch = Path(tmp)
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
            for i in range(count):
                z.writestr(f"d{i // 1000}/f{i}.txt", b"%d\n" % i)
        archive = buf.getvalue()
        _, dir_offset = layout(archive)
        print(f"--- {count} entries, central directory cut off")
        repaired = repair(arcmend, archive[:dir_offset], scratch)

        with zipfile.ZipFile(repaired) as z:
            checks.expect(len(z.namelist()) == count, f"zipfile lists {len(z.namelist())}")
            checks.expect(z.testzip() is None, "zipfile: testzip finds a bad entry")
        result = run(["unzip", "-t", str(repaired)])
        tested = len(re.findall(r"testing: .*\s+OK$", text(result), re.M))
        checks.expect(result.returncode == 0 and tested == count,
                      f"unzip -t exit {result.returncode}, {tested} tested OK:\n{text(result)[-2000:]}")
        result = run(["7z", "t", str(repaired)])
        files = re.search(r"^Files: (\d+)$", text(result), re.M)
        checks.expect(result.returncode == 0 and files and int(files.group(1)) == count,
                      f"7z t exit {result.returncode}:\n{text(result)[-2000:]}")
        result = run(["bsdtar", "-tf", str(repaired)])
        listed = len(result.stdout.splitlines())
        checks.expect(result.returncode == 0 and listed == count,
                      f"bsdtar -tf exit {result.returncode}, {listed} listed:\n{text(result)[-2000:]}")
    return 1 if checks.failures else 0


def main():
    if len(sys.argv) != 3 or (sys.argv[2] not in WRITERS and sys.argv[2] != "many"):
        print(__doc__, file=sys.stderr)
        return 2
    arcmend = os.path.abspath(sys.argv[1])
    return check_many(arcmend) if sys.argv[2] == "many" else check_writer(arcmend, sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
