"""A write-only stream that cannot seek, so that zipfile writes into it as it
would into a pipe: every entry followed by a data descriptor."""
import io


class Unseekable(io.RawIOBase):
    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)
