"""arcmend.repair: the same verdicts, outputs and report as the command line,
names as bytes and as text, errors as OSError subclasses with the file, the
callbacks, cancelling, the GIL released during the run, Ctrl-C, pickling."""
import ctypes
import errno
import json
import os
import pickle
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import zipfile

import pytest

import arcmend
from arcmendtest import stored_entry
from conftest import SAMPLE, files_in, run_cli

CLI_OPTIONS = [
    ([], {}),
    (["--verify"], {"verify": True}),
    (["--verify", "--partial", "-j", "2"], {"verify": True, "partial": True, "jobs": 2}),
    (["--partial"], {"partial": True}),
    (["-n", "--verify"], {"dry_run": True, "verify": True}),
]


@pytest.mark.parametrize("cli_args,kwargs", CLI_OPTIONS, ids=[" ".join(a) or "plain" for a, _ in
                                                               CLI_OPTIONS])
def test_the_run_is_the_command_lines(tmp_path, arcmend_cli, cli_args, kwargs):
    """Report, repaired archive and partial archive, byte for byte."""
    out = str(tmp_path / "out.zip")
    report = tmp_path / "cli.json"
    assert run_cli(arcmend_cli, *cli_args, "-q", "--report", str(report), "-o", out,
                   SAMPLE).returncode == 0
    expected = {name: (tmp_path / name).read_bytes() for name in files_in(tmp_path)
                if name.endswith(".zip")}
    for name in expected:
        os.remove(tmp_path / name)

    result = arcmend.repair(SAMPLE, out, **kwargs)
    assert result.report_json.encode() == report.read_bytes()
    assert result.report == json.loads(report.read_bytes())
    assert {name: (tmp_path / name).read_bytes() for name in files_in(tmp_path)
            if name.endswith(".zip")} == expected
    summary = result.report["archives"][0]["summary"]
    assert result.counts._asdict() == summary
    entries = result.report["archives"][0]["entries"]
    assert [(e.offset, e.name_str, e.verdict, e.reason, e.checked) for e in result.entries] == \
        [(e["offset"], e["name"], e["verdict"], e["reason"], e["checked"]) for e in entries]
    assert result.output == (None if kwargs.get("dry_run") else out)
    given = result.report["archives"][0].get("given_back", [])
    assert [(g.offset, g.name.decode(), g.bytes) for g in result.given_back] == \
        [(g["offset"], g["name"], g["bytes"]) for g in given]
    assert result.partial_output == result.report["archives"][0].get("partial_output")


def test_entries_carry_their_records(tmp_path):
    result = arcmend.repair(SAMPLE, tmp_path / "out.zip", verify=True)
    first = result.entries[0]
    assert (first.name, first.name_str, first.offset, first.method) == \
        (b"readme.txt", "readme.txt", 2048, 8)
    assert (first.kept, first.verdict, first.checked, first.reason) == \
        (True, "ok", True, "verified")
    assert first.reason_text == "the data decodes to its recorded size and CRC-32"
    damaged = result.entries[3]
    assert (damaged.name, damaged.kept, damaged.verdict, damaged.reason) == \
        (b"", False, "corrupted", "name-control-byte")
    assert [e.name for e in result.entries if e.kept] == \
        [i.filename.encode() for i in zipfile.ZipFile(tmp_path / "out.zip").infolist()]
    assert repr(first) == "<arcmend.Entry b'readme.txt' at 2048: ok, verified>"


def test_names_are_bytes_and_text(tmp_path):
    """A name that is not UTF-8 reads as code page 437, as the window shows it;
    the warning of a name flagged UTF-8 that is not comes with it."""
    archive = tmp_path / "names.zip"
    archive.write_bytes(stored_entry(b"caf\x82.txt", b"x") +
                        stored_entry("naïve.txt".encode(), b"y", flags=0x800) +
                        stored_entry(b"bad\xff.txt", b"z", flags=0x800))
    result = arcmend.repair(archive, tmp_path / "out.zip")
    assert [(e.name, e.name_str) for e in result.entries] == [
        (b"caf\x82.txt", "café.txt"), ("naïve.txt".encode(), "naïve.txt"),
        (b"bad\xff.txt", "bad\u00a0.txt")]
    assert [e.warnings for e in result.entries] == [[], [], ["name-not-utf8"]]


EARLIER = b"an earlier output, kept as it was"


def error_cases(tmp_path):
    """(what, input, output, class, builtin class, errno, file, reason)."""
    folder = tmp_path / "folder"
    folder.mkdir()
    shutil.copy(SAMPLE, tmp_path / "in.zip")
    inp = str(tmp_path / "in.zip")
    return [
        ("missing input", str(tmp_path / "none.zip"), str(tmp_path / "out.zip"),
         arcmend.RepairFileNotFoundError, FileNotFoundError, errno.ENOENT,
         str(tmp_path / "none.zip"), "No such file or directory"),
        ("input is a folder", str(folder), str(tmp_path / "out.zip"),
         arcmend.RepairIsADirectoryError, IsADirectoryError, errno.EISDIR, str(folder),
         "Is a directory"),
        ("no output folder", inp, str(tmp_path / "no" / "out.zip"),
         arcmend.RepairFileNotFoundError, FileNotFoundError, errno.ENOENT,
         str(tmp_path / "no" / "out.zip"), "No such file or directory"),
        ("output is a folder", inp, str(folder), arcmend.RepairIsADirectoryError,
         IsADirectoryError, errno.EISDIR, str(folder), "Is a directory"),
        ("output is a file's child", inp, inp + "/out.zip", arcmend.RepairNotADirectoryError,
         NotADirectoryError, errno.ENOTDIR, inp + "/out.zip", "Not a directory"),
        ("output is the input", inp, inp, arcmend.RepairError, arcmend.RepairError, None, inp,
         "it is the input file"),
    ]


@pytest.mark.parametrize("index", range(6))
def test_errors_are_os_errors_with_the_file(tmp_path, arcmend_cli, index):
    what, inp, out, cls, builtin, number, file, reason = error_cases(tmp_path)[index]
    before = files_in(tmp_path)
    with pytest.raises(builtin) as caught:
        arcmend.repair(inp, out)
    error = caught.value
    assert type(error) is cls, what
    assert isinstance(error, arcmend.RepairError) and isinstance(error, OSError)
    assert (error.errno, error.filename, error.strerror) == (number, file, reason), what
    # str() is what the command line prints after "arcmend: ".
    printed = run_cli(arcmend_cli, "-o", out, inp).stderr.decode().splitlines()[0]
    assert printed == "arcmend: " + str(error) + ("." if str(error)[-1] > "." else ""), what
    assert files_in(tmp_path) == before, what


def test_paths_may_be_bytes_or_path_like_and_the_output_defaults(tmp_path):
    shutil.copy(SAMPLE, tmp_path / "backup.exe")
    result = arcmend.repair(os.fsencode(tmp_path / "backup.exe"))
    assert result.output == str(tmp_path / "backup_fixed.zip")
    assert result.input == str(tmp_path / "backup.exe")
    assert (tmp_path / "backup_fixed.zip").exists()
    with pytest.raises(ValueError):
        arcmend.repair(tmp_path / "backup.exe", jobs=-1)


def test_the_callbacks_follow_the_run(tmp_path):
    seen, places = [], []
    result = arcmend.repair(SAMPLE, tmp_path / "out.zip", verify=True, on_entry=seen.append,
                            on_progress=lambda at, size: places.append((at, size)))
    assert [(e.offset, e.reason) for e in seen] == [(e.offset, e.reason) for e in result.entries]
    size = os.path.getsize(SAMPLE)
    assert places and all(s == size for _, s in places)
    assert [at for at, _ in places] == sorted(at for at, _ in places)


def test_an_exception_in_a_callback_stops_the_run_and_comes_out(tmp_path):
    out = tmp_path / "out.zip"
    out.write_bytes(EARLIER)
    calls = []

    def refuse(entry):
        calls.append(entry)
        raise LookupError("no more")

    with pytest.raises(LookupError, match="no more"):
        arcmend.repair(SAMPLE, out, on_entry=refuse, on_progress=lambda *a: None)
    assert len(calls) == 1
    assert out.read_bytes() == EARLIER
    assert files_in(tmp_path) == ["out.zip"]


def test_a_set_event_cancels_the_run(tmp_path):
    stop = threading.Event()
    stop.set()
    with pytest.raises(arcmend.Cancelled) as caught:
        arcmend.repair(SAMPLE, tmp_path / "out.zip", cancel=stop)
    assert caught.value.errno == errno.ECANCELED
    assert caught.value.filename == SAMPLE
    assert files_in(tmp_path) == []


def test_an_event_set_during_the_run_cancels_it(tmp_path):
    stop = threading.Event()
    with pytest.raises(arcmend.Cancelled):
        arcmend.repair(SAMPLE, tmp_path / "out.zip", cancel=stop, on_entry=lambda e: stop.set())
    assert files_in(tmp_path) == []


# Runs in a child, bounded by its timeout: the repair waits on a FIFO in a
# thread while this thread holds the GIL through calls of ctypes.PyDLL, which
# never release it. The repair can read, write and commit only without it.
GIL_CHILD = r"""
import ctypes, errno, fcntl, os, sys, threading, time
import arcmend
fifo, out, data = sys.argv[1], sys.argv[2], open(sys.argv[3], "rb").read()
results = []
threading.Thread(target=lambda: results.append(arcmend.repair(fifo, out, verify=True))).start()
while True:  # until the run has the FIFO open for reading
    try:
        handle = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        break
    except OSError as error:
        assert error.errno == errno.ENXIO
        time.sleep(0.01)
fcntl.fcntl(handle, fcntl.F_SETFL, 0)
libc = ctypes.PyDLL(None)
assert libc.write(handle, data, len(data)) == len(data)
libc.close(handle)
status = libc.system(b"until [ -e '" + out.encode() + b"' ]; do sleep 0.01; done")
while not results:
    time.sleep(0.01)
print(status, results[0].counts.ok)
"""


def test_the_engine_runs_without_the_gil(tmp_path):
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    result = subprocess.run([sys.executable, "-c", GIL_CHILD, str(fifo), str(tmp_path / "out.zip"),
                             SAMPLE], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"0 5\n"


CTRL_C_CHILD = r"""
import sys, time
import arcmend
def slowly(entry):
    print("started", flush=True)
    time.sleep(0.05)
try:
    arcmend.repair(sys.argv[1], sys.argv[2], on_entry=slowly)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
print("completed")
"""


def test_ctrl_c_stops_the_run_and_removes_its_files(tmp_path):
    archive = tmp_path / "many.zip"
    archive.write_bytes(b"".join(stored_entry(b"f%04d.txt" % i, b"abc") for i in range(2000)))
    out = tmp_path / "out.zip"
    out.write_bytes(EARLIER)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, str(archive), str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([child.stdout], [], [], 60)
        assert ready and child.stdout.readline() == b"started\n"
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, errors.decode()
    assert rest.splitlines()[-1] == b"interrupted"
    assert files_in(tmp_path) == ["many.zip", "out.zip"]
    assert out.read_bytes() == EARLIER


def test_results_and_errors_pickle(tmp_path):
    result = arcmend.repair(SAMPLE, tmp_path / "out.zip", partial=True)
    again = pickle.loads(pickle.dumps(result))
    assert [pickle.dumps(e) for e in again.entries] == [pickle.dumps(e) for e in result.entries]
    assert [(e.name, e.reason, e.warnings) for e in again.entries] == \
        [(e.name, e.reason, e.warnings) for e in result.entries]
    assert (again.counts, again.given_back, again.report) == \
        (result.counts, result.given_back, result.report)
    with pytest.raises(FileNotFoundError) as caught:
        arcmend.repair(tmp_path / "none.zip")
    error = pickle.loads(pickle.dumps(caught.value))
    assert type(error) is arcmend.RepairFileNotFoundError
    assert (str(error), error.errno, error.filename) == \
        (str(caught.value), errno.ENOENT, str(tmp_path / "none.zip"))


def test_the_stub_holds_what_the_module_has():
    stub = os.path.join(os.path.dirname(arcmend.__file__), "_arcmend.pyi")
    with open(stub) as f:
        text = f.read()
    properties = set(re.findall(r"def (\w+)\(self\)", text))
    public = {name for name in dir(arcmend.Entry) if not name.startswith("_")}
    assert properties == public
    assert os.path.exists(os.path.join(os.path.dirname(arcmend.__file__), "py.typed"))


def test_the_version_is_the_command_lines(arcmend_cli):
    assert run_cli(arcmend_cli, "--version").stdout == f"arcmend {arcmend.__version__}\n".encode()

