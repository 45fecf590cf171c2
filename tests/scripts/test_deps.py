#!/usr/bin/env python3
"""The list of programs the test command checks before it builds (scripts/deps.sh): a program
missing from the PATH is named with its package and fails the check, and every program the tests
start by name is on the list, so that the install step brings it."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEPS = os.path.join(ROOT, "scripts", "deps.sh")
BASH = shutil.which("bash") or "/bin/bash"


def sourced(command, path):
    """Runs a command after sourcing the list, with only `path` as the PATH."""
    return subprocess.run([BASH, "-c", f'. "$1"; {command}', "deps", DEPS], env={"PATH": path},
                          capture_output=True, text=True)


def listed_programs():
    out = sourced('for e in "${zelvor_programs[@]}"; do echo "$e"; done', os.environ.get("PATH", ""))
    assert out.returncode == 0, out.stderr
    return dict(line.split(" ", 1) for line in out.stdout.splitlines())


class ProgramCheck(unittest.TestCase):
    def setUp(self):
        self.bin = tempfile.mkdtemp()
        self.programs = listed_programs()

    def tearDown(self):
        shutil.rmtree(self.bin)

    def give(self, names):
        for name in names:
            path = os.path.join(self.bin, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)

    def test_all_present_passes_silently(self):
        self.give(self.programs)
        out = sourced("zelvor_check_programs", self.bin)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stderr, "")

    def test_each_missing_program_is_named_with_its_package(self):
        missing = ["file", "Xvfb", "dpkg-shlibdeps"]
        self.give(p for p in self.programs if p not in missing)
        out = sourced("zelvor_check_programs", self.bin)
        self.assertNotEqual(out.returncode, 0)
        for program in missing:
            self.assertIn(f"missing program: {program} (Debian package {self.programs[program]};", out.stderr)
        self.assertEqual(len(out.stderr.splitlines()), len(missing), out.stderr)

    def test_every_package_is_installed_once(self):
        out = sourced("zelvor_packages", os.environ.get("PATH", ""))
        packages = out.stdout.split()
        self.assertEqual(len(packages), len(set(packages)))
        for program, package in self.programs.items():
            self.assertIn(package, packages, program)
        self.assertIn("file", packages)


# A string that starts a program by name in a test: the first word of the literal handed to one
# of these calls (not an environment assignment such as "NAME=value ...").
STARTS = re.compile(r'\b(?:RunCommand|RunXTool|Shell|HaveProgram|ZELVOR_REQUIRE_PROGRAM|execvp|execlp)\s*\(\s*'
                    r'(?:std::string\s*\(\s*)?"([A-Za-z][A-Za-z0-9_.+-]*)(?=[ "])')


class TestsStartOnlyListedPrograms(unittest.TestCase):
    def test_programs_started_by_the_tests_are_listed(self):
        listed = listed_programs()
        started = {}
        for folder, _, files in os.walk(os.path.join(ROOT, "tests")):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for program in STARTS.findall(f.read()):
                        started.setdefault(program, os.path.relpath(path, ROOT))
        # The pattern finds what it should: the tests start these by name today.
        for program in ("ip", "xdotool", "import", "readelf", "Xvfb"):
            self.assertIn(program, started)
        unlisted = {p: where for p, where in started.items() if p not in listed}
        self.assertEqual(unlisted, {}, "started by the tests but not in scripts/deps.sh")


if __name__ == "__main__":
    unittest.main()
