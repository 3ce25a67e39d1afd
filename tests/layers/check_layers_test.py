#!/usr/bin/env python3
"""scripts/check-layers against planted trees and against the real one.

Each planted case is a copy of the real ARCHITECTURE.md and src/ with one
include (or file) added; the check must fail and name exactly that line. The
real tree must pass.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "check-layers")


def run(root):
    done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="check-layers-")
        shutil.copy(os.path.join(REPO, "ARCHITECTURE.md"), self.temp)
        shutil.copytree(os.path.join(REPO, "src"), os.path.join(self.temp, "src"),
                        ignore=shutil.ignore_patterns("*.cmake", "CMakeLists.txt"))

    def tearDown(self):
        shutil.rmtree(self.temp)

    def plant(self, relative, include):
        path = os.path.join(self.temp, "src", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a", encoding="utf-8") as f:
            f.write("\n#include \"%s\"\n" % include)
        with open(path, encoding="utf-8") as f:
            return "src/%s:%d: #include \"%s\"" % (relative, len(f.read().splitlines()), include)

    def test_the_copy_passes_before_anything_is_planted(self):
        self.assertEqual(run(self.temp), (0, []))

    def test_each_planted_include_fails_with_its_file_line_and_include(self):
        cases = [
            ("a lower module includes a higher one", "exchange/types.hpp", "core/core_config.hpp", "to its right"),
            ("common includes wire", "common/text.hpp", "wire/records.hpp", "to its right"),
            ("a subfolder belongs to its module", "agent/pipeline/history_window.cpp", "core/core_services.hpp",
             "agent includes core"),
            ("tui/app is a module apart from tui", "tui/app/app.cpp", "tui/loop/run.hpp", "tui/app includes tui/loop"),
            ("the loop is below the front end's main", "tui/loop/run.cpp", "tui/main.cpp", "to its right"),
            ("front end includes a core-side module", "tui/rpc_client.cpp", "exchange/types.hpp",
             "front-end tui includes core-side exchange"),
            ("term includes the server", "term/buffer.cpp", "server/rpc_codec.hpp", "front-end term includes core-side"),
        ]
        for what, file, include, reason in cases:
            with self.subTest(what):
                path = os.path.join(self.temp, "src", file)
                with open(path, encoding="utf-8") as f:
                    original = f.read()
                expected = self.plant(file, include)
                code, lines = run(self.temp)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(original)
                self.assertEqual(code, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(expected), lines[0])
                self.assertIn(reason, lines[0])

    def test_includes_to_the_left_and_within_a_module_pass(self):
        self.plant("tui/loop/run.cpp", "tui/rpc_client.hpp")
        self.plant("agent/pipeline/history_window.cpp", "agent/agent_loop.hpp")
        self.plant("server/rpc_codec.cpp", "wire/records.hpp")
        self.plant("term/buffer.cpp", "platform/terminal.hpp")
        self.assertEqual(run(self.temp), (0, []))

    def test_a_folder_missing_from_the_list_fails(self):
        self.plant("metrics/counter.cpp", "common/error.hpp")
        code, lines = run(self.temp)
        self.assertEqual(code, 1)
        self.assertEqual(lines, ["src/metrics/counter.cpp: in no module of the layers list"])

    def test_without_the_layers_block_the_check_cannot_run(self):
        with open(os.path.join(self.temp, "ARCHITECTURE.md"), "w", encoding="utf-8") as f:
            f.write("# no order here\n")
        self.assertEqual(run(self.temp)[0], 2)

    def test_the_real_tree_passes(self):
        code, lines = run(REPO)
        self.assertEqual((code, lines), (0, []))


if __name__ == "__main__":
    unittest.main()
