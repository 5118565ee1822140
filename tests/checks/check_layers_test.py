#!/usr/bin/env python3
"""The layers check fails on a forbidden include and passes a clean tree (scratch trees only)."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

from scratch_tree import write_tree

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

TABLE = """# Architecture

```layers
base:
domain: base
app: base domain
app/shell: base domain app
<gtk/>: app/shell
```
"""


class CheckLayersTest(unittest.TestCase):
    def run_on(self, files, table=TABLE, graph=None):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            write_tree(root, table, files)
            command = [sys.executable, SCRIPT, "--root", root]
            if graph is not None:
                (root / "graph.txt").write_text(graph.replace("ROOT", str(root)))
                command += ["--targets", root / "graph.txt"]
            done = subprocess.run(command, capture_output=True, text=True)
            return done.returncode, done.stdout

    def test_allowed_includes_pass(self):
        code, out = self.run_on({
            "src/base/a.h": "#include <string>\n",
            "src/domain/b.h": '#include "base/a.h"\n#include "domain/c.h"\n',
            "src/app/shell/s.cpp": '#include <gtk/gtk.h>\n#include "app/x.h"\n#include "blake3.h"\n',
        })
        self.assertEqual(code, 0, out)

    def test_forbidden_edges_fail_with_file_and_line(self):
        cases = [
            ("upward include", {"src/base/a.cpp": '\n#include "domain/b.h"\n'},
             "src/base/a.cpp:2: base may not include domain/b.h (domain)"),
            ("sibling below may not see the shell", {"src/app/c.cpp": '#include "app/shell/s.h"\n'},
             "src/app/c.cpp:1: app may not include app/shell/s.h (app/shell)"),
            ("system header outside its folder", {"src/app/c.cpp": "#include <gtk/gtk.h>\n"},
             "only app/shell may include <gtk/gtk.h>"),
            ("folder missing from the table", {"src/vimo/x.cpp": "int x;\n"},
             "src/vimo/x.cpp: folder not in the layers table"),
            ("include of an unknown folder", {"src/app/c.cpp": '#include "nowhere/x.h"\n'},
             "includes nowhere/x.h, not in any layer"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = self.run_on(files)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_an_include_of_a_library_the_target_does_not_link_fails(self):
        files = {
            "src/base/a.h": "int a();\n",
            "src/base/a.cpp": '#include "base/a.h"\n',
            "src/domain/b.h": '#include "base/a.h"\n',
            "src/domain/b.cpp": '#include "domain/b.h"\n',
        }
        graph = ("target base\ndir ROOT/src/base\nsources ROOT/src/base/a.cpp\nlinks ;\n"
                 "target domain\ndir ROOT/src/domain\nsources b.cpp\nlinks {};\n")
        code, out = self.run_on(files, graph=graph.format("$<LINK_ONLY:base>"))
        self.assertEqual(code, 0, out)
        code, out = self.run_on(files, graph=graph.format(""))
        self.assertEqual(code, 1, out)
        self.assertIn("src/domain/b.h:1: domain includes base/a.h of base, which it does not link",
                      out)

    def test_diagram_rows_must_agree_with_the_table(self):
        diagram = ("Each row depends only on rows below it:\n\n```\n"
                   " app/shell                      the shell\n"
                   " app                            the app\n"
                   " {middle}\n"
                   " base                           base\n```\n")
        good = diagram.format(middle="domain                         rules")
        code, out = self.run_on({}, good + TABLE)
        self.assertEqual(code, 0, out)
        # domain drawn above app, which may include it.
        bad = ("Each row depends only on rows below it:\n\n```\n"
               " app/shell                      the shell\n"
               " domain                         rules\n"
               " app                            the app\n"
               " base                           base\n```\n")
        code, out = self.run_on({}, bad + TABLE)
        self.assertEqual(code, 1, out)
        self.assertIn("ARCHITECTURE.md diagram: app may include domain (app -> domain)", out)

    def test_table_naming_an_unknown_folder_is_refused(self):
        code, out = self.run_on({}, TABLE.replace("domain: base", "domain: base engine"))
        self.assertNotEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
