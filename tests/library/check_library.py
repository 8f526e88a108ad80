#!/usr/bin/env python3
"""The installed library as another project uses it: `cmake --install` into
a temporary prefix, then a small consumer (tests/library/consumer) built
against it with find_package(ArcMend CONFIG), shared and static, and with
pkg-config, shared and static. Each build also compiles every name of the
C++ reference in docs/library.md with its documented type. Each consumer
repairs the sample with verify and must give the report and the archive
that `arcmend --verify --report` gives; its checks of a failure and of a
cancelled run must hold. The installed Python package repairs the sample too.

Usage: check_library.py BUILD_DIR SOURCE_DIR ARCMEND CXX SANITIZE(ON|OFF) LIBDIR PYTHON_DIR
(PYTHON_DIR "OFF" when the Python package is not built)
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = SOURCE = ARCMEND = CXX = LIBDIR = PYTHON_DIR = None
SANITIZE = False
SANITIZER_FLAGS = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"]


def documented_cpp_names(markdown):
    """The rows of the C++ reference: (name, type) of each."""
    block = markdown.split("<!-- cpp-api -->", 1)[1].split("<!-- /cpp-api -->", 1)[0]
    rows = []
    for line in block.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and cells[0].startswith("`"):
            rows.append((cells[0].strip("`"), cells[1]))
    return rows


def checks_of(rows):
    """C++ that compiles only when every documented name has its documented type."""
    types = {name for name, kind in rows if kind == "struct" or kind.startswith("class")}
    lines = ["// Made by check_library.py from docs/library.md.", "#include <arcmend/arcmend.hpp>",
             "#include <type_traits>", ""]
    for name, kind in rows:
        code = kind.strip("`")
        if kind == "macro":
            lines += [f"#ifndef {name}", f"#error {name} is documented but not defined", "#endif"]
        elif kind == "struct":
            lines.append(f"static_assert(std::is_class_v<{name}>);")
        elif kind.startswith("class : "):
            base = kind.split(":", 1)[1].strip().strip("`")
            lines.append(f"static_assert(std::is_base_of_v<{base}, {name}>);")
        elif name.endswith("()"):
            function = name[:-2]
            owner = function.rsplit("::", 1)[0]
            if owner in types:
                result, rest = code.split("(", 1)
                pointer = f"{result} ({owner}::*)({rest}"
                lines.append(f"static_assert(std::is_same_v<decltype(&{function}), {pointer}>);")
            else:
                lines.append(f"static_assert(std::is_same_v<decltype({function}), {code}>);")
        else:
            lines.append(f"static_assert(std::is_same_v<decltype({name}), {code}>);")
    return "\n".join(lines) + "\n"


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, timeout=600, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{shlex.join(map(str, args))} failed:\n"
                             f"{result.stdout.decode(errors='replace')}\n"
                             f"{result.stderr.decode(errors='replace')}")
    return result


class InstalledLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="arcmend-library-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        with open(os.path.join(SOURCE, "docs", "library.md"), encoding="utf-8") as f:
            cls.rows = documented_cpp_names(f.read())
        cls.documented = os.path.join(cls.tmp, "documented_names.cpp")
        with open(cls.documented, "w") as f:
            f.write(checks_of(cls.rows))
        cls.sample = os.path.join(SOURCE, "samples", "damaged.zip")
        # What the command line gives for the sample: the report and the archive.
        cls.output = os.path.join(cls.tmp, "fixed.zip")
        cli_report = os.path.join(cls.tmp, "cli.json")
        run([ARCMEND, "--verify", "-j", "2", "-q", "--report", cli_report, "-o", cls.output,
             cls.sample])
        with open(cli_report, "rb") as f:
            cls.cli_report = f.read()
        with open(cls.output, "rb") as f:
            cls.cli_archive = f.read()
        os.remove(cls.output)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def flags(self):
        return SANITIZER_FLAGS if SANITIZE else []

    def run_consumer(self, program):
        report = os.path.join(self.tmp, os.path.basename(program) + ".json")
        result = run([program, self.sample, self.output, report])
        lines = result.stdout.decode().splitlines()
        self.assertIn("2205\tnotes/todo.txt\tok\tverified", lines)
        self.assertIn("2300\t\tcorrupted\tname-control-byte", lines)
        self.assertIn("counts 7 5 5", lines)
        self.assertIn(f"error {self.sample}.missing: No such file or directory", lines)
        self.assertIn("cancelled interrupted", lines)
        with open(report, "rb") as f:
            self.assertEqual(f.read(), self.cli_report)
        with open(self.output, "rb") as f:
            self.assertEqual(f.read(), self.cli_archive)
        os.remove(self.output)

    def test_every_documented_name_is_checked(self):
        self.assertGreater(len(self.rows), 40)
        self.assertIn(("arcmend::repair_file()", self.rows[0][1]), self.rows)

    def test_cmake_package_shared_and_static(self):
        build = os.path.join(self.tmp, "cmake-build")
        run(["cmake", "-S", os.path.join(SOURCE, "tests", "library", "consumer"), "-B", build,
             f"-DCMAKE_CXX_COMPILER={CXX}", f"-DCMAKE_PREFIX_PATH={self.prefix}",
             f"-DDOCUMENTED_NAMES={self.documented}",
             "-DCMAKE_CXX_FLAGS=" + " ".join(self.flags())])
        run(["cmake", "--build", build, "-j4"])
        for kind in ("shared", "static"):
            with self.subTest(kind=kind):
                program = os.path.join(build, f"consumer_{kind}")
                needed = run(["readelf", "-d", program]).stdout.decode()
                self.assertEqual("libarcmend.so" in needed, kind == "shared")
                self.run_consumer(program)

    def test_pkg_config_shared_and_static(self):
        env = {**os.environ, "PKG_CONFIG_PATH": "",
               "PKG_CONFIG_LIBDIR": os.path.join(self.prefix, LIBDIR, "pkgconfig")}
        pc = lambda *args: shlex.split(run(["pkg-config", *args, "arcmend"], env=env)
                                       .stdout.decode())
        self.assertEqual(run(["pkg-config", "--modversion", "arcmend"], env=env).stdout.decode()
                         .strip(), self.cli_version())
        libdir = pc("--variable=libdir")[0]
        sources = [os.path.join(SOURCE, "tests", "library", "consumer", "consumer.cpp"),
                   self.documented]
        compile = [CXX, "-std=c++20", "-Wall", "-Wextra", "-Werror", *self.flags(), *sources,
                   *pc("--cflags")]
        shared = os.path.join(self.tmp, "pc_shared")
        run([*compile, "-o", shared, *pc("--libs"), f"-Wl,-rpath,{libdir}"])
        static = os.path.join(self.tmp, "pc_static")
        libs = [flag if flag != "-larcmend" else "-l:libarcmend.a" for flag in pc("--static",
                                                                                 "--libs")]
        run([*compile, "-o", static, *libs])
        for program in (shared, static):
            with self.subTest(program=os.path.basename(program)):
                self.run_consumer(program)

    def cli_version(self):
        return run([ARCMEND, "--version"]).stdout.decode().split()[1]

    def test_the_installed_python_package_repairs(self):
        if PYTHON_DIR == "OFF":
            self.skipTest("built without the Python package")
        site = [os.path.join(self.prefix, PYTHON_DIR, "arcmend")]
        report = os.path.join(self.tmp, "python.json")
        script = ("import arcmend, sys; r = arcmend.repair(sys.argv[1], sys.argv[2], verify=True, "
                  "jobs=2); open(sys.argv[3], 'w').write(r.report_json); print(arcmend.__file__)")
        result = run([sys.executable, "-c", script, self.sample, self.output, report],
                     env={**os.environ, "PYTHONPATH": os.path.dirname(site[0])}, cwd=self.tmp)
        self.assertTrue(result.stdout.decode().startswith(site[0]), result.stdout)
        with open(report, "rb") as f:
            self.assertEqual(f.read(), self.cli_report)
        os.remove(self.output)


if __name__ == "__main__":
    BUILD, SOURCE, ARCMEND, CXX, sanitize, LIBDIR, PYTHON_DIR = sys.argv[1:8]
    BUILD, SOURCE = os.path.abspath(BUILD), os.path.abspath(SOURCE)
    SANITIZE = sanitize == "ON"
    del sys.argv[1:8]
    unittest.main(verbosity=2)
