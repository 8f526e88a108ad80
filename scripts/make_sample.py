#!/usr/bin/env python3
"""Writes samples/damaged.zip: a small archive damaged the ways ArcMend repairs.

It is a self-extractor whose central directory was lost: a 2 KiB program
prefix, then entries written by Python's zipfile to a stream (so each has a
data descriptor), one of them with a damaged name, and a last entry cut off
in the middle of its data. The output is the same bytes on every run.
"""
import random
import sys
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
from pipestream import Unseekable  # noqa: E402


def build() -> bytes:
    rng = random.Random(1989)
    stream = Unseekable()
    stamp = (2024, 5, 17, 12, 0, 0)
    with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
        def add(name, data, method=zipfile.ZIP_DEFLATED):
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = method
            z.writestr(info, data)

        add("readme.txt", b"ArcMend sample: this entry survived.\n" * 20)
        add("notes/", b"")
        add("notes/todo.txt", b"- mend the archive\n- check the CRCs\n")
        add("broken-name.txt", b"this entry's name gets a control byte\n" * 5)
        add("photo.raw", bytes(rng.getrandbits(8) for _ in range(3000)), zipfile.ZIP_STORED)
        add("empty.txt", b"")
        add("cut-off.log", bytes(rng.getrandbits(8) for _ in range(4000)), zipfile.ZIP_STORED)
    data = bytearray(stream.data)

    # Lose the central directory and half of the last entry's data.
    last = data.rfind(b"PK\x03\x04")
    data = data[: last + 30 + len("cut-off.log") + 2000]
    # A control byte in a name marks that header as damaged.
    name = data.find(b"broken-name.txt")
    data[name + 6] = 0x01
    prefix = b"MZ" + bytes(rng.getrandbits(8) & 0x7F for _ in range(2046))
    return prefix + bytes(data)


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "samples" / "damaged.zip"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(build())
    print(out)
