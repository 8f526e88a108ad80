"""What the package's tests share: the command line to compare with, the
sample, archives made in code, and the check that a folder holds exactly the
files expected (no temporary file left behind)."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(SOURCE, "samples", "damaged.zip")


@pytest.fixture(scope="session")
def arcmend_cli():
    """The arcmend program of the same build (ctest sets ARCMEND)."""
    program = os.environ.get("ARCMEND")
    if not program:
        pytest.skip("ARCMEND names no arcmend program")
    return program


def run_cli(program, *args):
    return subprocess.run([program, *args], capture_output=True, timeout=120)


def files_in(folder):
    return sorted(os.listdir(folder))
