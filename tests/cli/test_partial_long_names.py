#!/usr/bin/env python3
"""arcmend --partial on a JAR cut inside a class file's data, its directory
gone: the class files' names (81 to 95 bytes) are confirmed by nothing, so
the cut entry is name-too-long and stays out of the repaired archive, which
is the same with or without --partial; the companion gives back its data's
first bytes under its name, read by every reader at hand, as Python's
zipfile writes the JAR both with sizes and streamed (data descriptors, as
the jar tool does).

Usage: test_partial_long_names.py PATH_TO_ARCMEND
"""
import io
import json
import os
import random
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from arcmendtest import FolderCase, inflate_as_far_as_it_goes  # noqa: E402
from pipestream import Unseekable  # noqa: E402

ARCMEND = None

rng = random.Random(24)
WORDS = [b"java/lang/Object", b"<init>", b"Code", b"LineNumberTable", b"StackMapTable", b"()V"]


def class_file(size):
    """Bytes like a class file's: names from its constant pool between
    random bytes, which deflate in several blocks when large."""
    out = bytearray(b"\xca\xfe\xba\xbe")
    while len(out) < size:
        out += rng.choice(WORDS) + bytes(rng.randrange(256) for _ in range(rng.randint(1, 12)))
    return bytes(out[:size])


def class_name(length, tag):
    stem = "org/example/deeply/nested/package/of/a/java/archive/%s" % tag
    return stem + "x" * (length - len(stem) - len(".class")) + ".class"


def jar(streamed):
    """The archive's bytes cut at 60% of the last class file's data, the
    name of that class file, and the bytes its data decodes to before the cut."""
    files = [(class_name(81, "A"), class_file(3000)), (class_name(95, "B"), class_file(5000)),
             (class_name(88, "C"), class_file(400_000))]
    sink = Unseekable() if streamed else io.BytesIO()
    with zipfile.ZipFile(sink, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)
    raw = bytes(sink.data if streamed else sink.getvalue())
    with zipfile.ZipFile(io.BytesIO(raw)) as z:
        last = z.infolist()[-1]
    start = last.header_offset + 30 + len(last.filename.encode())
    cut = start + last.compress_size * 60 // 100
    return raw[:cut], last.filename, inflate_as_far_as_it_goes(raw[start:cut])


def run(*args):
    return subprocess.run([ARCMEND, *args], capture_output=True, timeout=120)


class PartialLongNames(FolderCase):
    def test_the_cut_class_file_is_given_back_under_its_name(self):
        for streamed in (False, True):
            with self.subTest(streamed=streamed):
                raw, name, expected = jar(streamed)
                self.assertGreater(len(expected), 100_000)
                archive = self.path("app.jar")
                with open(archive, "wb") as f:
                    f.write(raw)
                report = self.path("r.json")
                plain = run("--verify", "-o", self.path("plain.zip"), archive)
                result = run("--verify", "--partial", "--report", report, "-o",
                             self.path("out.zip"), archive)
                self.assertEqual((plain.returncode, result.returncode), (0, 0), result.stderr)
                with open(self.path("plain.zip"), "rb") as a, \
                        open(self.path("out.zip"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                with open(report) as f:
                    (data,) = json.load(f)["archives"]
                reasons = [e["reason"] for e in data["entries"]]
                self.assertEqual(reasons, ["verified", "verified", "name-too-long"])
                cut = data["entries"][2]
                self.assertEqual(data["given_back"], [
                    {"offset": cut["offset"], "name": name, "bytes": len(expected)}])
                partial = self.path("out_partial.zip")
                with zipfile.ZipFile(partial) as z:
                    self.assertEqual(z.namelist(), [name])
                    self.assertEqual(z.read(name), expected)
                    self.assertIsNone(z.testzip())
                for command in (["unzip", "-tqq", partial], ["7z", "t", "-bso0", partial],
                                ["bsdtar", "-tf", partial]):
                    if shutil.which(command[0]):
                        checked = subprocess.run(command, capture_output=True, timeout=60)
                        self.assertEqual(checked.returncode, 0, (command, checked.stderr))

    def test_a_stored_class_file_gives_nothing(self):
        # Stored data is no stream to check: nothing tells where the name ends.
        content = class_file(50_000)
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
            z.writestr(class_name(90, "D"), content)
        archive = self.path("stored.jar")
        with open(archive, "wb") as f:
            f.write(buffer.getvalue()[:30 + 90 + 20_000])
        result = run("--verify", "--partial", "-v", "-o", self.path("out.zip"), archive)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"name-too-long", result.stdout)
        self.assertNotIn(b"given back", result.stdout)
        self.assertFalse(os.path.exists(self.path("out_partial.zip")))


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
