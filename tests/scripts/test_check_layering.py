#!/usr/bin/env python3
"""The layering check on small trees: a tree that keeps its order passes; an include up a floor, one
across sibling folders against their order, one into a folder without a declared order, and the
engine's list of known upward includes (a listed one passes, a stale or foreign line fails), and
include cycles (within a folder they pass; across folders they fail unless a listed include closes
them)."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layering.py")

ORDER = """\
# lowest first
.: base engine node
engine: core local
node: links core .
"""

# A tree that keeps the order: includes down a floor, down among siblings, within a folder, and a
# file beside its includer named without a folder.
GOOD_TREE = {
    "base/Clock.h": "#pragma once\n",
    "engine/core/Core.h": '#include "base/Clock.h"\n',
    "engine/local/Device.h": '#include "engine/core/Core.h"\n#include <vector>\n',
    "engine/local/Device.cpp": '#include "engine/local/Device.h"\n#include "Device.h"\n',
    "node/links/Link.h": '#include "engine/local/Device.h"\n',
    "node/core/Node.h": '#include "node/links/Link.h"\n',
    "node/Main.cpp": '#include "node/core/Node.h"\n',
}


def run_check(tree, order=ORDER, engine_list=None):
    with tempfile.TemporaryDirectory() as root:
        files = dict(tree)
        files["scripts/layering.txt"] = order
        if engine_list is not None:
            files["scripts/layering-engine-upward.txt"] = engine_list
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def with_file(path, text):
    tree = dict(GOOD_TREE)
    tree[path] = text
    return tree


class LayeringCheck(unittest.TestCase):
    def test_a_tree_in_order_passes(self):
        code, out = run_check(GOOD_TREE)
        self.assertEqual(code, 0, out)
        self.assertIn("keep the order", out)

    def test_each_include_against_the_order_fails_and_is_named(self):
        cases = [
            # (why, file, its text, what the report names)
            ("up a floor", "base/Up.h", '#include "engine/core/Core.h"\n', "base/Up.h:1: includes engine/core/Core.h"),
            ("up among siblings", "engine/core/Up.cpp", '#include "engine/local/Device.h"\n',
             "engine/core/Up.cpp:1: includes engine/local/Device.h"),
            ("sideways to a later sibling", "node/links/Side.h", '\n#include "node/core/Node.h"\n',
             "node/links/Side.h:2: includes node/core/Node.h"),
            ("a sub-folder into its folder's own files", "node/core/Back.h", '#include "node/Main.cpp"\n',
             "node/core/Back.h:1: includes node/Main.cpp"),
            ("a folder without an order", "base/io/File.h", '#include "base/Clock.h"\n', "no order declared for base"),
            ("a folder left out of the order", "node/tasks/Task.h", '#include "node/links/Link.h"\n',
             "tasks is not in the order of node"),
        ]
        for why, path, text, named in cases:
            with self.subTest(why):
                code, out = run_check(with_file(path, text))
                self.assertEqual(code, 1, out)
                self.assertIn(named, out)

    def test_the_engine_list_passes_only_what_it_names(self):
        upward = with_file("engine/core/Up.cpp", '#include "engine/local/Device.h"\n')
        listed = "# still to go\nengine/core/Up.cpp -> engine/local/Device.h\n"
        code, out = run_check(upward, engine_list=listed)
        self.assertEqual(code, 0, out)
        self.assertIn("1 known upward", out)

        # Listed, but another upward include is not.
        second = dict(upward)
        second["engine/core/Up2.cpp"] = '#include "engine/local/Device.h"\n'
        code, out = run_check(second, engine_list=listed)
        self.assertEqual(code, 1, out)
        self.assertIn("engine/core/Up2.cpp:1", out)

        # A line whose include is gone.
        code, out = run_check(GOOD_TREE, engine_list=listed)
        self.assertEqual(code, 1, out)
        self.assertIn("remove the line", out)

        # The list holds engine/ includes only.
        sideways = with_file("node/links/Side.h", '#include "node/core/Node.h"\n')
        code, out = run_check(sideways, engine_list="node/links/Side.h -> node/core/Node.h\n")
        self.assertEqual(code, 1, out)
        self.assertIn("only includes inside engine/", out)

    def test_cycles_across_folders_fail_unless_a_listed_include_closes_them(self):
        # Two headers of one folder that include each other: no concern of the layering.
        within = with_file("engine/local/Port.h", '#include "engine/local/Device.h"\n')
        within["engine/local/Device.h"] = '#include "engine/core/Core.h"\n#include "engine/local/Port.h"\n'
        code, out = run_check(within)
        self.assertEqual(code, 0, out)

        across = dict(GOOD_TREE)
        across["engine/core/Core.h"] = '#include "base/Clock.h"\n#include "engine/local/Device.h"\n'
        code, out = run_check(across)
        self.assertEqual(code, 1, out)
        self.assertIn("include cycle across folders: engine/core/Core.h engine/local/Device.h", out)

        code, out = run_check(across, engine_list="engine/core/Core.h -> engine/local/Device.h\n")
        self.assertEqual(code, 0, out)
        self.assertNotIn("cycle", out)

    def test_a_broken_order_file_fails(self):
        for why, order in [("no top order", "engine: core local\n"), ("a line without a colon", ".: base engine node\nengine core\n"),
                           ("a folder ordered twice", ORDER + "engine: local core\n")]:
            with self.subTest(why):
                code, out = run_check(GOOD_TREE, order=order)
                self.assertEqual(code, 1, out)


if __name__ == "__main__":
    unittest.main()
