"""The Python reference of docs/library.md is true: every name it lists
imports, and every public name of the package and of its classes is listed."""
import os
import re

import arcmend
from conftest import SOURCE


def documented_names():
    with open(os.path.join(SOURCE, "docs", "library.md"), encoding="utf-8") as f:
        text = f.read()
    block = text.split("<!-- python-api -->", 1)[1].split("<!-- /python-api -->", 1)[0]
    return [m.group(1) for m in re.finditer(r"^\| `arcmend\.([\w.]+)(?:\(\))?` \|", block, re.M)]


def has(owner, name):
    """A class's attribute, or an instance attribute that its annotations declare."""
    return hasattr(owner, name) or name in getattr(owner, "__annotations__", {})


def test_every_documented_name_exists():
    names = documented_names()
    assert len(names) > 40
    for dotted in names:
        owner = arcmend
        *path, last = dotted.split(".")
        for part in path:
            owner = getattr(owner, part)
        assert has(owner, last), f"arcmend.{dotted} is documented but not there"


def public_names_of(cls):
    if issubclass(cls, tuple):
        return set(cls._fields)
    if issubclass(cls, OSError):
        return {"errno", "strerror", "filename", *cls.__annotations__}
    names = {n for n in vars(cls) if not n.startswith("_")}
    return names | set(getattr(cls, "__annotations__", {}))


def test_every_public_name_is_documented():
    documented = set(documented_names())
    for name in arcmend.__all__:
        assert name in documented, f"arcmend.{name} is not in docs/library.md"
        value = getattr(arcmend, name)
        if isinstance(value, type) and value.__module__.startswith("arcmend") and \
                (name == "RepairError" or not issubclass(value, OSError)):
            for attribute in public_names_of(value):
                assert f"{name}.{attribute}" in documented, \
                    f"arcmend.{name}.{attribute} is not in docs/library.md"


def test_every_public_name_has_a_docstring():
    assert arcmend.__doc__ and arcmend.repair.__doc__
    for name in arcmend.__all__:
        value = getattr(arcmend, name)
        if isinstance(value, type):
            assert value.__doc__, name
    for attribute in public_names_of(arcmend.Entry) - {"compressed_size", "uncompressed_size",
                                                       "crc32"}:
        assert getattr(arcmend.Entry, attribute).__doc__, attribute
