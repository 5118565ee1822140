#!/usr/bin/env python3
"""The statics check fails on a planted mutable static and passes what is listed (scratch trees)."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from scratch_tree import write_tree

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_statics.py"

TABLE = """# Architecture

```statics
src/app/a.cpp: once   # once-flag
```
"""

CLEAN = {
    "src/app/a.cpp": """#include <mutex>
namespace {
constexpr int kLimit = 4;
const char* const kName = "x";
}  // namespace
static int twice(int value);
struct Kinds {
  static constexpr int kCount = 2;
  static std::size_t measure(const Kinds&) { return 1; }
  static Kinds make(int count, bool flag);
};
void start() {
  static std::once_flag once;
  static const int fixed = 3;
  // static int commented_out = 0;
  std::call_once(once, [] {});
}
""",
}

# Each plants one mutable static the table does not name.
PLANTED = {
    "function-local": "int count() { static int calls = 0; return ++calls; }\n",
    "constructed with arguments": 'void pool() {\n  static Pool helpers(4, "save");\n}\n',
    "namespace scope": "std::atomic<bool> g_flag{false};\n",
    "per thread": "void scratch() { thread_local std::string buffer; }\n",
    "class member": "struct Memo {\n  static inline std::mutex mutex;\n};\n",
}


class CheckStaticsTest(unittest.TestCase):
    def run_on(self, files, table=TABLE):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            write_tree(root, table, files)
            done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True,
                                  text=True)
            return done.returncode, done.stdout

    def test_listed_and_immutable_statics_pass(self):
        code, out = self.run_on(CLEAN)
        self.assertEqual(code, 0, out)

    def test_a_planted_static_fails_naming_it(self):
        for what, text in PLANTED.items():
            with self.subTest(what):
                code, out = self.run_on({**CLEAN, "src/app/b.cpp": text})
                self.assertEqual(code, 1, out)
                self.assertIn("src/app/b.cpp:", out)
                self.assertIn("is not on the allow-list", out)

    def test_a_listed_static_that_is_gone_fails(self):
        code, out = self.run_on({"src/app/a.cpp": "int f();\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("src/app/a.cpp: once", out)

    def test_a_static_planted_in_the_real_tree_fails(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            shutil.copytree(ROOT / "src", root / "src")
            shutil.copy(ROOT / "ARCHITECTURE.md", root / "ARCHITECTURE.md")
            run = lambda: subprocess.run([sys.executable, SCRIPT, "--root", root],
                                         capture_output=True, text=True)
            self.assertEqual(run().returncode, 0, run().stdout)
            target = root / "src/app/storage/note_versions/note_version_store.cpp"
            target.write_text(target.read_text() + "\nnamespace {\nint g_saves = 0;\n}\n")
            done = run()
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn("mutable static 'g_saves'", done.stdout)


if __name__ == "__main__":
    unittest.main()
