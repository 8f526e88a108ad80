"""docs/batch.md runs as it is written: each block of it, on a folder of 200
archives made here, prints what the page says it prints. The Dask block runs
on a local cluster of two worker processes that the test starts, bounds in
time and stops."""
import io
import json
import os
import random
import re
import signal
import subprocess
import sys
import zipfile

import pytest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
COUNT = 200
MISSING = COUNT - 1  # a name whose file is gone


def make_archives(folder):
    """Whole archives of one to four entries, every tenth cut off in its last
    entry, every tenth another one with a damaged byte in its first entry's data,
    every fortieth no archive at all, and the last a link to nothing."""
    rng = random.Random(26)
    os.makedirs(folder)
    for i in range(COUNT):
        path = os.path.join(folder, f"a{i:03d}.zip")
        if i == MISSING:
            os.symlink("gone.zip", path)
            continue
        if i % 40 == 5:
            noise = bytes(rng.getrandbits(8) for _ in range(1000))
            with open(path, "wb") as f:
                f.write(noise.replace(b"PK", b"pk"))
            continue
        stream = io.BytesIO()
        with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
            for n in range(i % 4 + 1):
                z.writestr(f"file{n}.txt", b"line %d of archive %d\n" % (n, i) * 50)
        data = bytearray(stream.getvalue())
        if i % 10 == 3:  # the directory gone, the last entry cut in its data
            last = data.rfind(b"PK\x03\x04", 0, data.find(b"PK\x01\x02"))
            data = data[:last + 30 + len("file0.txt") + 10]
        elif i % 10 == 7:  # a byte of the first entry's data changed
            data[30 + len("file0.txt") + 5] ^= 0x55
        with open(path, "wb") as f:
            f.write(data)


def blocks():
    """Each marked block of docs/batch.md: its name, language, code and the
    indented lines that follow it, which say what it prints."""
    with open(os.path.join(SOURCE, "docs", "batch.md"), encoding="utf-8") as f:
        text = f.read()
    found = {}
    pattern = r"<!-- batch: (\S+) -->\n```(\w+)\n(.*?)\n```\n(.*?)(?=\n<!-- batch|\Z)"
    for name, language, code, after in re.findall(pattern, text, re.S):
        shown = re.search(r"\n\n((?:    .*\n)+)", after)
        lines = [line[4:] for line in shown.group(1).splitlines()] if shown else []
        found[name] = (language, code, lines)
    return found


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("batch")
    make_archives(os.path.join(root, "archives"))
    return root


@pytest.fixture(scope="module")
def environment():
    arcmend = os.environ.get("ARCMEND")
    if not arcmend:
        pytest.skip("ARCMEND names no arcmend program")
    return {**os.environ, "PATH": os.path.dirname(arcmend) + os.pathsep + os.environ["PATH"]}


def run_block(name, folder, environment, *args):
    language, code, _ = blocks()[name]
    command = ["bash", "-euo", "pipefail", "-c", code] if language == "sh" else \
        [sys.executable, "-c", code, *args]
    return subprocess.run(command, cwd=folder, env=environment, capture_output=True, timeout=300)


def test_the_page_has_its_four_blocks():
    assert list(blocks()) == ["one-machine", "parallel", "xargs", "dask"]


def test_one_arcmend_for_the_whole_folder(folder, environment):
    result = run_block("one-machine", folder, environment)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().splitlines() == blocks()["one-machine"][2]
    assert b"some failed" in result.stderr
    with open(os.path.join(folder, "report.json")) as f:
        report = json.load(f)
    assert len(report["archives"]) == COUNT and report["verify"] is True
    assert len((folder / "summary.txt").read_text().splitlines()) == COUNT - 1


@pytest.mark.parametrize("name", ["parallel", "xargs"])
def test_a_run_per_archive_with_its_own_report(folder, environment, name):
    result = run_block(name, folder, environment)
    assert result.returncode == 0, result.stderr.decode()
    # The same summary as the one run over the whole folder.
    assert result.stdout.decode().splitlines() == blocks()["one-machine"][2][:1]
    reports = "reports" if name == "parallel" else "reports-xargs"
    assert len(os.listdir(folder / reports)) == COUNT
    with open(folder / reports / f"a{MISSING:03d}.json") as f:
        assert json.load(f)["archives"][0]["completed"] is False


def test_dask_maps_the_repair_over_a_local_cluster(folder, environment):
    distributed = pytest.importorskip("distributed")
    assert (folder / "list.txt").exists(), "the file list comes from the parallel block"
    signal.signal(signal.SIGALRM, lambda *_: pytest.fail("the cluster took over 120 s"))
    signal.alarm(120)
    cluster = None
    try:
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                           host="127.0.0.1", dashboard_address=":0",
                                           scheduler_port=0)
        result = run_block("dask", folder, environment, cluster.scheduler_address)
    finally:
        if cluster is not None:
            cluster.close(timeout=30)
        signal.alarm(0)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    assert lines[0] == "archive\tfound\tok\tcorrupted\terror"
    assert lines[-1:] == blocks()["dask"][2]
    with open(folder / "report.json") as f:
        report = json.load(f)["archives"]
    # The rows give the archives by their whole paths, in the order of the list.
    rows = [line.split("\t") for line in lines[1:-1]]
    assert [row[0] for row in rows] == [str(folder / a["input"]) for a in report]
    assert [row[1:4] for row in rows] == \
        [[str(a["summary"][key]) for key in ("found", "ok", "corrupted")] for a in report]
    assert [row[4].startswith("Cannot open file ") for row in rows] == \
        [not a["completed"] for a in report]
