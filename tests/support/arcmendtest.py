"""Pieces the Python tests share: local headers and stored entries written
by hand, for the archives zipfile will not write, and a test case with a
fresh folder."""
import os
import struct
import tempfile
import unittest
import zlib


def local_header(name, compressed_size=0, uncompressed_size=None, *, version=10, flags=0,
                 method=0, mod_time=0, mod_date=0, crc=0, extra=b""):
    """A local file header's 30 fixed bytes, the name and the extra field; the
    uncompressed size is the compressed one unless given."""
    if uncompressed_size is None:
        uncompressed_size = compressed_size
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, mod_time, mod_date,
                       crc, compressed_size, uncompressed_size, len(name),
                       len(extra)) + name + extra


def stored_entry(name, data=b"", **fields):
    """A stored entry's local part: its header, as local_header writes it with
    the other fields given, and the data."""
    return local_header(name, len(data), **fields) + data


def inflate_as_far_as_it_goes(data):
    """What a raw deflate stream decodes to before it ends or fails."""
    d = zlib.decompressobj(-15)
    out = b""
    for i in range(0, len(data), 64):
        try:
            out += d.decompress(data[i:i + 64])
        except zlib.error:
            break
    return out


class FolderCase(unittest.TestCase):
    """A test case with a fresh folder, self.dir, removed at the end;
    self.path(name) is a file in it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = lambda name: os.path.join(self.dir.name, name)
