#!/usr/bin/env python3
"""The build's own rules, on a copy of this tree: a source file that no list names, or a folder with a
list of its own that no list enters, stops the configure step; the flavours the scripts build
configure cleanly; scripts/run and scripts/test compile a source they share with the same command,
so that the compiler cache serves both; an install has Debian's modes whatever the tree's and the
umask; and a compile that warns fails under PARLET_WARNINGS_AS_ERRORS, from the cache too.
  python3 cmake/tests/BuildTest.py
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
LAUNCHER = "cmake/stop-at-warnings"


def configure(tree, build, *options, compiler=None):
    environment = dict(os.environ)
    environment.pop("CC", None)
    environment.pop("CXX", None)
    if compiler:
        environment["CC"], environment["CXX"] = compiler
    return subprocess.run(["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja", *options],
                          capture_output=True, text=True, env=environment, timeout=300)


def compile_commands(build):
    """The compile command of each source file of the build, without the launchers before the compiler; the
    build folder's own path reads as "BUILD", so that sources generated there compare between builds."""
    output = subprocess.run(["ninja", "-C", str(build), "-t", "commands"], capture_output=True, text=True,
                            check=True, timeout=120).stdout
    commands = {}
    for line in output.replace(str(build), "BUILD").splitlines():
        match = re.search(r" -c (\S+)$", line)
        if match:
            commands[match.group(1)] = re.sub(r"^\S*" + re.escape(LAUNCHER) + " ", "", line)
    return commands


class BuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("cmake") or not shutil.which("ninja"):
            raise unittest.SkipTest("cmake and ninja are needed (scripts/setup installs them)")
        cls.folder = tempfile.TemporaryDirectory()
        cls.tree = pathlib.Path(cls.folder.name) / "tree"
        shutil.copytree(SOURCE, cls.tree, symlinks=True,
                        ignore=lambda folder, names: {".git"} | ({"build"} if pathlib.Path(folder) == SOURCE else set()))
        cls.build = pathlib.Path(cls.folder.name) / "release"
        cls.clean = configure(cls.tree, cls.build, "-DCMAKE_BUILD_TYPE=Release", "-DPARLET_WARNINGS_AS_ERRORS=ON")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_a_source_file_in_no_list_stops_the_configure_step_in_every_kind_of_folder(self):
        self.assertEqual(self.clean.returncode, 0, self.clean.stderr)
        library = "add it to SOURCES or TESTS of {} in {}/CMakeLists.txt"
        program = "add it to a target's sources in {}CMakeLists.txt"
        cases = [
            ("a library's folder", "Murmel/decoding/Stray.cpp", library.format("murmel", "Murmel")),
            ("a library's new sub-folder", "Hub/detail/more/Stray.cc", library.format("hub", "Hub")),
            ("a library's tests", "Tokenizers/tests/StrayTest.cxx", library.format("tokenizers", "Tokenizers")),
            ("the application", "Parlet/desktop/app/Stray.cpp", program.format("Parlet/desktop/app/")),
            ("the application's tests", "Parlet/desktop/app/tests/StrayTest.cpp", program.format("Parlet/desktop/app/")),
            ("the test support", "testsupport/Stray.c", program.format("testsupport/")),
            ("a tool's folder", "tools/Stray.C", program.format("tools/")),
            ("a benchmark's folder", "bench/Engine/Stray.c++", program.format("bench/Engine/")),
            ("a folder of folders", "bench/Stray.cpp", program.format("bench/")),
            ("a new folder at the top", "newlib/Stray.cpp", program.format("")),
        ]
        for what, file, complaint in cases:
            with self.subTest(what):
                path = self.tree / file
                made = [folder for folder in reversed(path.parents) if not folder.exists()]
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text("int stray() { return 0; }\n")
                try:
                    result = configure(self.tree, self.build)
                finally:
                    path.unlink()
                    for folder in reversed(made):
                        folder.rmdir()
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(f"{file}: {complaint}", re.sub(r"\s+", " ", result.stderr))
        result = configure(self.tree, self.build)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_folder_with_a_list_of_its_own_that_no_list_enters_stops_the_configure_step(self):
        self.assertEqual(self.clean.returncode, 0, self.clean.stderr)
        cases = [
            ("a new benchmark", "bench/NewBench", "bench/CMakeLists.txt"),
            ("a new folder at the top", "newlib", "CMakeLists.txt"),
            ("a new folder of the application", "Parlet/desktop/more", "Parlet/desktop/CMakeLists.txt"),
        ]
        for what, folder, list_file in cases:
            with self.subTest(what):
                path = self.tree / folder
                path.mkdir()
                (path / "CMakeLists.txt").write_text("add_executable(new_program Main.cpp)\n")
                (path / "Main.cpp").write_text("int main() { return 0; }\n")
                try:
                    result = configure(self.tree, self.build)
                finally:
                    shutil.rmtree(path)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(f"{folder}/CMakeLists.txt: enter it with add_subdirectory in {list_file}",
                              re.sub(r"\s+", " ", result.stderr))
        result = configure(self.tree, self.build)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_flavour_the_scripts_build_configures(self):
        flavours = [
            ("scripts/run", ["-DCMAKE_BUILD_TYPE=Release", "-DPARLET_BUILD_TESTS=OFF", "-DPARLET_BUILD_BENCH=OFF"], None),
            ("the sanitizers", ["-DCMAKE_BUILD_TYPE=Debug", "-DPARLET_SANITIZE=ON", "-DPARLET_BUILD_BENCH=OFF"], None),
            ("without the desktop", ["-DPARLET_BUILD_DESKTOP=OFF"], None),
        ]
        clang = sorted(pathlib.Path("/usr/bin").glob("clang++-[0-9]*"), key=lambda path: int(path.name.split("-")[-1]))
        if clang:
            flavours.append(("the fuzz targets", ["-DPARLET_BUILD_FUZZ=ON", "-DPARLET_BUILD_TESTS=OFF",
                                                  "-DPARLET_BUILD_BENCH=OFF", "-DPARLET_BUILD_DESKTOP=OFF"],
                             (str(clang[-1]).replace("clang++", "clang"), str(clang[-1]))))
        for what, options, compiler in flavours:
            with self.subTest(what):
                build = pathlib.Path(self.folder.name) / re.sub(r"\W", "-", what)
                result = configure(self.tree, build, *options, compiler=compiler)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_scripts_run_and_scripts_test_compile_a_shared_source_alike(self):
        self.assertEqual(self.clean.returncode, 0, self.clean.stderr)
        application = pathlib.Path(self.folder.name) / "app"
        result = configure(self.tree, application, "-DCMAKE_BUILD_TYPE=Release", "-DPARLET_BUILD_TESTS=OFF",
                           "-DPARLET_BUILD_BENCH=OFF", "-DPARLET_WARNINGS_AS_ERRORS=OFF")
        self.assertEqual(result.returncode, 0, result.stderr)
        run, test = compile_commands(application), compile_commands(self.build)
        self.assertGreater(len(run), 100)
        self.assertLessEqual(set(run), set(test))
        for source, command in run.items():
            self.assertEqual(test[source], command, source)

    def test_an_install_from_a_tree_of_0664_files_under_umask_002_has_debians_modes(self):
        # A checkout under umask 002 (or a git archive): the package's files are group-writable.
        for path in [self.tree / "packaging", *(self.tree / "packaging").rglob("*")]:
            path.chmod(0o775 if path.is_dir() else 0o664)
        build = pathlib.Path(self.folder.name) / "install"
        destination = pathlib.Path(self.folder.name) / "destination"
        before = os.umask(0o002)
        try:
            result = configure(self.tree, build, "-DCMAKE_BUILD_TYPE=Release", "-DPARLET_BUILD_TESTS=OFF",
                               "-DPARLET_BUILD_BENCH=OFF")
            self.assertEqual(result.returncode, 0, result.stderr)
            if not (build / "packaging" / "cmake_install.cmake").exists():
                self.skipTest("the desktop program is left out of this configuration (Qt 6 missing?): nothing to install")
            subprocess.run(["ninja", "-C", str(build), "parlet_install_files"], capture_output=True, check=True, timeout=120)
            # The program's build is not what this checks: a stand-in takes its place.
            program = build / "Parlet" / "desktop" / "app" / "parlet"
            program.write_text("#!/bin/sh\n")
            program.chmod(0o775)
            result = subprocess.run(["cmake", "--install", str(build), "--prefix", "/usr"], capture_output=True, text=True,
                                    env=dict(os.environ, DESTDIR=str(destination)), timeout=120)
        finally:
            os.umask(before)
        self.assertEqual(result.returncode, 0, result.stderr)
        installed = sorted(path.relative_to(destination).as_posix() for path in destination.rglob("*"))
        self.assertIn("usr/share/applications/org.parlet.Parlet.desktop", installed)
        modes = {name: (destination / name).stat().st_mode & 0o7777 for name in installed}
        wanted = {name: 0o755 if (destination / name).is_dir() or name == "usr/bin/parlet" else 0o644 for name in installed}
        self.maxDiff = None
        self.assertEqual({name: oct(mode) for name, mode in modes.items()},
                         {name: oct(mode) for name, mode in wanted.items()})

    def test_a_compile_that_warns_fails_also_when_the_cache_answers(self):
        compiler = shutil.which("c++")
        if not compiler:
            self.skipTest("no C++ compiler")
        work = pathlib.Path(self.folder.name) / "warnings"
        work.mkdir()
        (work / "warns.cpp").write_text("int f() { int unused = 0; return 1; }\n")
        (work / "clean.cpp").write_text("int f() { return 1; }\n")
        environment = dict(os.environ, CCACHE_DIR=str(work / "cache"), TMPDIR=str(work))
        command = [str(SOURCE / LAUNCHER)] + ([shutil.which("ccache")] if shutil.which("ccache") else []) + [compiler]

        def compile_(name):
            (work / f"{name}.o").unlink(missing_ok=True)
            return subprocess.run(command + ["-Wall", "-c", f"{name}.cpp", "-o", f"{name}.o"], cwd=work,
                                  capture_output=True, text=True, env=environment, timeout=120)

        for attempt in ["compiled", "from the cache"]:
            with self.subTest(attempt):
                warned = compile_("warns")
                self.assertEqual(warned.returncode, 1, warned.stderr)
                self.assertIn("warning: unused variable", warned.stderr)
                self.assertFalse((work / "warns.o").exists())
                clean = compile_("clean")
                self.assertEqual(clean.returncode, 0, clean.stderr)
                self.assertTrue((work / "clean.o").exists())
        self.assertEqual(sorted(path.name for path in work.glob("parlet-compile-*")), [])


if __name__ == "__main__":
    unittest.main()
