#!/usr/bin/env python3
"""The engine's link check on small objects of its own: a floor that uses a symbol of a floor above
it fails and the use is named; downward and same-floor uses pass; the list of known uses passes what
it names, and reports a line whose use is gone."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-engine-links.py")
COMPILER = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")

# Three floors, lowest first. core calls down nowhere; local uses core (down) and itself.
SOURCES = {
    "core": {"Core.cpp": "int CoreValue() { return 1; }\nint CoreTwice() { return 2 * CoreValue(); }\n"},
    "local": {"Device.cpp": "int CoreValue();\nint DeviceValue() { return CoreValue() + 1; }\n",
              "Port.cpp": "int DeviceValue();\nint PortValue() { return DeviceValue(); }\n"},
    "devices": {"Midi.cpp": "int PortValue();\nint MidiValue() { return PortValue(); }\n"},
}
UPWARD = "int PortValue();\nint CoreUp() { return PortValue(); }\n"


@unittest.skipIf(COMPILER is None, "no C++ compiler to make objects with")
class EngineLinkCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.dir, "scripts"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_check(self, sources, known=None, extra=()):
        args = [sys.executable, SCRIPT, "--root", self.dir, *extra]
        for floor in ("core", "local", "devices"):
            objects = []
            for name, text in sources.get(floor, {}).items():
                source = os.path.join(self.dir, f"{floor}_{name}")
                with open(source, "w", encoding="utf-8") as f:
                    f.write(text)
                objects.append(source + ".o")
                subprocess.run([COMPILER, "-c", source, "-o", objects[-1]], check=True)
            args += ["--floor", floor, *objects]
        list_path = os.path.join(self.dir, "scripts", "layering-engine-upward-links.txt")
        if known is not None:
            with open(list_path, "w", encoding="utf-8") as f:
                f.write(known)
        elif os.path.exists(list_path):
            os.remove(list_path)
        done = subprocess.run(args, capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_downward_and_same_floor_uses_pass(self):
        code, out = self.run_check(SOURCES)
        self.assertEqual(code, 0, out)
        self.assertEqual(out, "")

    def test_a_use_of_a_floor_above_fails_and_is_named(self):
        sources = {floor: dict(files) for floor, files in SOURCES.items()}
        sources["core"]["Up.cpp"] = UPWARD
        code, out = self.run_check(sources)
        self.assertEqual(code, 1, out)
        self.assertIn("upward use: core -> local: PortValue()", out)
        # Only the floor that defines the symbol is named, not every floor above.
        self.assertNotIn("core -> devices", out)

        code, out = self.run_check(sources, extra=["--list"])
        self.assertEqual((code, out.strip()), (0, "core -> local: PortValue()"))

    def test_the_list_passes_what_it_names_and_reports_what_is_gone(self):
        sources = {floor: dict(files) for floor, files in SOURCES.items()}
        sources["core"]["Up.cpp"] = UPWARD
        known = "# still to go\ncore -> local: PortValue()\n"
        code, out = self.run_check(sources, known=known)
        self.assertEqual(code, 0, out)
        self.assertNotIn("upward use", out)

        # The use has gone: the build goes on, but the line is named for removal.
        code, out = self.run_check(SOURCES, known=known)
        self.assertEqual(code, 0, out)
        self.assertIn(":2: not used in this build (remove the line once no build uses it): "
                      "core -> local: PortValue()", out)


if __name__ == "__main__":
    unittest.main()
