#!/usr/bin/env python3
"""The usage written down by hand says what `arcmend --help` says: the README's
usage block is the whole of --help (its description, the usage, the options
and the footer), line for line, and the manual page describes every long
option that --help lists.

Usage: test_usage.py PATH_TO_ARCMEND [SOURCE_DIR]

SOURCE_DIR is the project's top folder (by default the one this file is in,
two levels up). In the README the block is the fenced block right after the
line "<!-- usage: arcmend --help -->".
"""
import os
import re
import subprocess
import sys
import unittest

ARCMEND = None
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

MARKER = "<!-- usage: arcmend --help -->"


def help_text():
    result = subprocess.run([ARCMEND, "--help"], capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"arcmend --help exited with {result.returncode}: {result.stderr!r}")
    return result.stdout.decode("utf-8")


def help_lines(text):
    """The lines of --help, each without trailing blanks, and without the
    empty lines at its end."""
    lines = [line.rstrip() for line in text.splitlines()]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def readme_block(text):
    """The fenced block right after the marker line, without trailing blanks."""
    lines = [line.rstrip() for line in text.splitlines()]
    marks = [i for i, line in enumerate(lines) if line.strip() == MARKER]
    if len(marks) != 1:
        raise AssertionError(f"README.md has {len(marks)} lines {MARKER!r}, not 1")
    i = marks[0] + 1
    while i < len(lines) and lines[i] == "":
        i += 1
    if i == len(lines) or not lines[i].startswith("```"):
        raise AssertionError(f"no fenced block follows {MARKER!r} in README.md")
    fence = re.match(r"`+", lines[i]).group(0)
    block = []
    for line in lines[i + 1:]:
        if line.strip() == fence:
            return block
        block.append(line)
    raise AssertionError(f"the block after {MARKER!r} in README.md is never closed")


def long_options(lines):
    """The long options that the option lines of --help name (the first
    column of the lines after "Options:")."""
    names = []
    in_options = False
    for line in lines:
        if line == "Options:":
            in_options = True
            continue
        if not in_options or not re.match(r"  -", line):
            continue
        column = re.split(r"\s{2,}", line.strip())[0]
        names += re.findall(r"--[A-Za-z0-9][A-Za-z0-9-]*", column)
    return names


def manual_text(text):
    """The roff source with its font changes and escaped hyphens undone."""
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", text)
    return text.replace("\\-", "-").replace("\\(hy", "-")


def manual_section(text, name):
    """The text of the manual's section .SH NAME, up to the next .SH."""
    match = re.search(r"^\.SH +\"?%s\"?\s*$(.*?)(?=^\.SH |\Z)" % re.escape(name), text,
                      re.MULTILINE | re.DOTALL)
    return match.group(1) if match else None


class Usage(unittest.TestCase):
    def setUp(self):
        self.help = help_lines(help_text())

    def test_the_readme_shows_what_help_prints(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            block = readme_block(f.read())
        self.maxDiff = None
        self.assertEqual(
            block, self.help,
            "the usage block in README.md differs from `arcmend --help`; paste the "
            "whole of its output into it")

    def test_the_manual_page_describes_every_long_option(self):
        names = long_options(self.help)
        # --help itself and --version are long options too: a change that
        # loses the option column would otherwise pass with nothing to check.
        self.assertIn("--help", names)
        self.assertIn("--version", names)
        with open(os.path.join(SOURCE_DIR, "data", "arcmend.1"), encoding="utf-8") as f:
            manual = manual_text(f.read())
        options = manual_section(manual, "OPTIONS")
        self.assertIsNotNone(options, "data/arcmend.1 has no OPTIONS section")
        for name in names:
            with self.subTest(option=name):
                found = re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(name), options)
                self.assertTrue(found, f"{name} is not in the OPTIONS section of data/arcmend.1")


if __name__ == "__main__":
    ARCMEND = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
