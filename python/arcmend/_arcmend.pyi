"""The native part of the arcmend package; use the package itself."""

from typing import Any, Callable, List, Optional, Tuple

__version__: str

class Failure(Exception):
    """A failed run: args are (message, filename, reason, errno or None, cancelled)."""

class Entry:
    """One local file header found in the input, or one entry rebuilt from its central
    directory, with its verdict."""

    @property
    def name(self) -> bytes:
        """The name's bytes as the archive holds them; b'' when they could not be read."""
    @property
    def name_str(self) -> str:
        """The name as text: UTF-8 when its bytes are, else code page 437."""
    @property
    def offset(self) -> int:
        """The local header's offset in the input."""
    @property
    def method(self) -> int:
        """The compression method's number."""
    @property
    def flags(self) -> int:
        """The general purpose flags."""
    @property
    def compressed_size(self) -> int: ...
    @property
    def uncompressed_size(self) -> int: ...
    @property
    def crc32(self) -> int: ...
    @property
    def kept(self) -> bool:
        """Whether the entry is in the output."""
    @property
    def verdict(self) -> str:
        """'ok' for a kept entry, 'corrupted' for one left out."""
    @property
    def checked(self) -> bool:
        """Whether the data was decoded and compared (verify=True)."""
    @property
    def reason(self) -> str:
        """The reason's stable code: 'sound', 'verified', 'crc-mismatch', ..."""
    @property
    def reason_text(self) -> str:
        """The reason's sentence."""
    @property
    def detail(self) -> str:
        """What the reason alone does not say (a decoder's message); often ''."""
    @property
    def warnings(self) -> List[str]:
        """The codes of a kept entry's warnings."""

def repair(
    input: bytes,
    output: bytes,
    verify: bool,
    partial: bool,
    dry_run: bool,
    jobs: int,
    on_entry: Optional[Callable[[Entry], None]],
    on_progress: Optional[Callable[[int, int], None]],
    cancel: Optional[Any],
) -> Tuple[Any, ...]: ...
