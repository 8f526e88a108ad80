"""Salvage the sound entries of damaged ZIP archives.

    import arcmend
    result = arcmend.repair("backup.zip", "backup_fixed.zip", verify=True)
    print(result.counts.ok, "of", result.counts.found, "kept")
    for entry in result.entries:
        if not entry.kept:
            print(entry.name_str, entry.reason)

repair() searches the input's bytes for local file headers, judges every
entry, and writes the kept ones, unchanged, into a new archive with a fresh
central directory. A damaged archive is no error: the result says what was
kept and why. A file that cannot be read or written raises an OSError
subclass (RepairError).
"""

from __future__ import annotations

import functools
import json
import os
import typing

from . import _arcmend
from ._arcmend import Entry

__all__ = ["repair", "Result", "Entry", "Counts", "GivenBack", "RepairError", "Cancelled",
           "RepairFileNotFoundError", "RepairPermissionError", "RepairIsADirectoryError",
           "RepairNotADirectoryError", "__version__"]

__version__: str = _arcmend.__version__

PathArg = typing.Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Counts(typing.NamedTuple):
    """The counts of a run, as the JSON report's summary gives them."""

    found: int
    """Entries reported (local headers found, and entries rebuilt from the directory)."""
    ok: int
    """Entries kept."""
    corrupted: int
    """found - ok."""
    verified: int
    """Kept entries whose data was decoded and compared (verify=True)."""
    not_checked: int
    """ok - verified."""


class GivenBack(typing.NamedTuple):
    """What a dropped entry gave back into the partial output (partial=True)."""

    offset: int
    """The offset of its local header in the input."""
    name: bytes
    """Its name's bytes."""
    bytes: int
    """The bytes of data given back."""


class Result:
    """What one completed run found and wrote."""

    input: str
    """The input's path."""
    output: typing.Optional[str]
    """The repaired archive's path; None for a dry run."""
    partial_output: typing.Optional[str]
    """The archive of what dropped entries gave back; None without partial=True or when none gave
    anything back."""
    entries: typing.List[Entry]
    """Every entry found, in the order of the headers in the input."""
    counts: Counts
    """How many were found, kept, dropped, verified."""
    given_back: typing.List[GivenBack]
    """With partial=True: what each dropped entry gave back."""
    report_json: str
    """The JSON report of the run, as `arcmend --report FILE` writes it for this one archive."""

    def __init__(self, input: str, output: typing.Optional[str],
                 partial_output: typing.Optional[str], entries: typing.List[Entry],
                 counts: Counts, given_back: typing.List[GivenBack], report_json: str) -> None:
        self.input = input
        self.output = output
        self.partial_output = partial_output
        self.entries = entries
        self.counts = counts
        self.given_back = given_back
        self.report_json = report_json

    @functools.cached_property
    def report(self) -> typing.Dict[str, typing.Any]:
        """The JSON report as a dict: tool, version, verify, and archives with this one archive's
        paths, summary and entries (the fields of docs/report.md)."""
        return json.loads(self.report_json)

    def __repr__(self) -> str:
        return (f"<arcmend.Result {self.input!r}: {self.counts.ok} out of {self.counts.found} "
                f"entries OK>")


class RepairError(OSError):
    """A run that failed: an input that cannot be read, an output that cannot be written, a run
    refused before it starts (its output would be its input), memory that ran out.

    errno is the system's error number, or None when the reason is not the system's; strerror is
    the reason without the file's name, filename the file the failure is of, and str() the whole
    message as arcmend prints it. The run has removed its temporary files, and an earlier file of
    the output's name is as it was. The errors of a missing file, a refused permission, a folder
    where a file was expected and the reverse are raised as the subclasses below, which are also
    the built-in OSError subclasses of their errno.
    """

    message: str
    """The whole message, as arcmend prints it after "arcmend: "."""

    def __str__(self) -> str:
        return self.message


class Cancelled(RepairError):
    """The run was stopped through repair()'s cancel (errno ECANCELED)."""


class RepairFileNotFoundError(RepairError, FileNotFoundError):
    """The input, or the output's folder, is not there (ENOENT)."""


class RepairPermissionError(RepairError, PermissionError):
    """The input cannot be read, or the output written, for want of permission (EACCES, EPERM)."""


class RepairIsADirectoryError(RepairError, IsADirectoryError):
    """The input or the output is a folder (EISDIR)."""


class RepairNotADirectoryError(RepairError, NotADirectoryError):
    """A part of the path that should be a folder is a file (ENOTDIR)."""


_ERROR_CLASSES = {
    FileNotFoundError: RepairFileNotFoundError,
    PermissionError: RepairPermissionError,
    IsADirectoryError: RepairIsADirectoryError,
    NotADirectoryError: RepairNotADirectoryError,
}


def _error_of(failure: BaseException) -> RepairError:
    message, filename, reason, number, cancelled = failure.args
    if cancelled:
        cls: type = Cancelled
    else:
        builtin = type(OSError(number, "")) if number is not None else OSError
        cls = _ERROR_CLASSES.get(builtin, RepairError)
    error = cls(number, reason, filename)
    error.message = message
    return error


def repair(input: PathArg, output: typing.Optional[PathArg] = None, *, verify: bool = False,
           partial: bool = False, jobs: int = 0, dry_run: bool = False,
           on_entry: typing.Optional[typing.Callable[[Entry], None]] = None,
           on_progress: typing.Optional[typing.Callable[[int, int], None]] = None,
           cancel: typing.Optional[typing.Any] = None) -> Result:
    """Repairs the archive at input into output, and returns what the run found.

    output: the repaired archive's path; None: the input's name with "_fixed.zip" in place of its
        extension. It is written to a temporary file beside it and renamed over it only when the
        repair is complete.
    verify: decode every entry that looks sound and check its size and CRC-32; entries that fail
        are left out.
    partial: write what the dropped entries' data still gives back into a second archive, the
        output's name with "_partial" before its extension (Result.partial_output).
    jobs: worker threads for verify; 0: one per core.
    dry_run: judge and report the entries, write nothing.
    on_entry: called with each Entry as soon as its verdict is final, in the order of
        Result.entries.
    on_progress: called with (position, size) as the search moves through the input.
    cancel: an object with is_set(), such as threading.Event: once it is set the run stops and
        raises Cancelled.

    The callbacks run on the run's own thread, with the GIL; an exception that one raises stops
    the run and comes out of repair(). The engine runs without the GIL, so other threads go on
    meanwhile, and Ctrl-C stops the run: KeyboardInterrupt, once its temporary files are gone.
    Raises RepairError (an OSError) when the run fails.
    """
    if jobs < 0:
        raise ValueError("jobs must be 0 (one per core) or more")
    in_path = os.fsencode(input)
    out_path = os.fsencode(output) if output is not None else b""
    try:
        fields = _arcmend.repair(in_path, out_path, bool(verify), bool(partial), bool(dry_run),
                                 int(jobs), on_entry, on_progress, cancel)
    except _arcmend.Failure as failure:
        raise _error_of(failure) from None
    input_text, output_text, partial_text, entries, counts, given_back, report = fields
    return Result(input_text, output_text, partial_text, entries, Counts(*counts),
                  [GivenBack(*entry) for entry in given_back], report)
