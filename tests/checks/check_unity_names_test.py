#!/usr/bin/env python3
"""The unity names check fails on a file-local name two batched files define, or a leak into the
files after it (scratch trees)."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

from scratch_tree import write_tree

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_unity_names.py"

CMAKE = "tavlo_test(tavlo_x_tests DEPS tavlo_x)\n"
CMAKE_APART = "tavlo_test(tavlo_x_tests DEPS tavlo_x\n  APART b_test.cpp)\n"

A_TEST = """#include "x/x.h"
namespace tavlo {
namespace {
using Ids = std::vector<int>;
using testing::TempDir;
constexpr int kLimit = 4;
std::string message_of(const Result<>& r) { return r ? "ok" : r.error().message; }
struct Case {
  int n;
};
}  // namespace
TEST(X, Limit) { EXPECT_EQ(kLimit, 4); }
}  // namespace tavlo
"""

# The same alias and the same entity brought in again are no repeat; a TEST is no name.
B_CLEAN = """namespace tavlo {
namespace {
using Ids = std::vector<int>;
using tavlo::testing::TempDir;
// std::string message_of(const Result<>& r);
std::string other_helper(int n) {
  std::string message_of = "local";
  return message_of;
}
}  // namespace
TEST(X, Limit) { EXPECT_EQ(other_helper(1), "local"); }
}  // namespace tavlo
"""

# Each plants one name a_test.cpp defines too.
PLANTED = {
    "function of another signature": "std::string message_of(std::string_view text);\n",
    "constant": "constexpr std::size_t kLimit = 1 << 20;\n",
    "struct": "struct Case {\n  std::string text;\n};\n",
    "alias of another type": "using Ids = std::set<int>;\n",
    "using-declaration of another entity": "using gtest_helpers::TempDir;\n",
    "definition beside a using-declaration": "std::string TempDir() { return \"/tmp\"; }\n",
}


# A library's two files: public functions (overloads of one name across files, out-of-line
# members) are no file-local names; the literal namespaces, the same alias again, a macro undefined
# at the end and a default for a target's definition leak nothing that matters.
LIB_A = """#include "y/y.h"
#include <string>
#define Y_CHECK(x) if (!(x)) return {}
#ifndef Y_DEFAULT
#define Y_DEFAULT 4
#endif
namespace tavlo::y {
namespace {
namespace fs = std::filesystem;
using Rows = std::vector<int>;
constexpr int kLimit = 4;
std::string describe(int n) { return std::to_string(n); }
struct Cursor {
  int at;
};
}  // namespace
static int counter(int n) { return n + 1; }
std::string render(int n) {
  Y_CHECK(n > 0);
  return describe(counter(n));
}
int Table::size() const { return static_cast<int>(rows_.size()); }
}  // namespace tavlo::y
#undef Y_CHECK
"""

LIB_B_CLEAN = """#include "y/y.h"
using namespace std::string_view_literals;
namespace tavlo::y {
namespace {
namespace fs = std::filesystem;
using Rows = std::vector<int>;
const char* kText = "namespace { struct Cursor {}; }";
int other(const Table& t) { return t.size() + t.describe(1); }
}  // namespace
std::string render(std::string_view text) { return std::string(text) + "describe(2)"; }
int Table::count() const { return other(*this); }
}  // namespace tavlo::y
"""

# The library's header, which a batch parses where its first file includes it: after what an
# earlier file of the batch brought in.
LIB_HEADER = """#pragma once
namespace tavlo::y {
struct Grid;
class Table {
 public:
  int size() const;
  int count() const;
  int describe(int n) const;
};
inline int first_cell(const Table& t) { return widen(t.size()); }
Grid make_grid(Cell cell);
}  // namespace tavlo::y
"""

# Each plants one thing that meets lib_a.cpp (or the files after lib_b.cpp) in a batch.
LIB_PLANTED = {
    "function of another signature": "std::string describe(std::string_view text);\n",
    "constant": "constexpr std::size_t kLimit = 1 << 20;\n",
    "struct": "struct Cursor {\n  std::string text;\n};\n",
    "alias of another type": "using Rows = std::set<int>;\n",
    "alias of another namespace": "namespace fs = other::fs;\n",
    "static function": "}  // namespace\nstatic int counter(long n) { return 2; }\nnamespace {\n",
    "using-declaration": "using other::describe;\n",
    "using-directive": "}  // namespace\nusing namespace other;\nnamespace {\n",
    "macro left defined": "#define Y_LIMIT 8\n",
    "call of the other file's helper": "int third(int n) { return describe(n).size(); }\n",
    "helper a header calls": "int widen(long n) { return static_cast<int>(n); }\n",
    "using-declaration a header names": "}  // namespace\nusing other::Cell;\nnamespace {\n",
}

GRAPH = """target tavlo_y
dir {root}/src/y
sources {root}/src/y/lib_a.cpp;{root}/src/y/lib_b.cpp;{root}/src/y/lib_c.cpp
apart {apart}
links tavlo_base;
"""


class CheckUnityNamesTest(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            write_tree(root, "# Architecture\n", files)
            done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True,
                                  text=True)
            return done.returncode, done.stdout

    def tree(self, b_text, cmake=CMAKE):
        return {"tests/x/CMakeLists.txt": cmake, "tests/x/a_test.cpp": A_TEST,
                "tests/x/b_test.cpp": b_text}

    def test_distinct_names_pass(self):
        code, out = self.run_on(self.tree(B_CLEAN))
        self.assertEqual(code, 0, out)

    def test_a_repeated_name_fails_naming_it_and_its_files(self):
        for what, line in PLANTED.items():
            with self.subTest(what):
                code, out = self.run_on(self.tree(B_CLEAN.replace("}  // namespace\n",
                                                                  line + "}  // namespace\n", 1)))
                self.assertEqual(code, 1, out)
                self.assertIn("tests/x: '", out)
                self.assertIn("in a_test.cpp, b_test.cpp", out)

    def test_a_file_listed_apart_may_repeat_a_name(self):
        planted = B_CLEAN.replace("}  // namespace\n", PLANTED["constant"] + "}  // namespace\n", 1)
        code, out = self.run_on(self.tree(planted, CMAKE_APART))
        self.assertEqual(code, 0, out)

    def run_on_library(self, b_text, apart=""):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            write_tree(root, "# Architecture\n", {
                "src/y/y.h": LIB_HEADER, "src/y/lib_a.cpp": LIB_A, "src/y/lib_b.cpp": b_text,
                "src/y/lib_c.cpp": "namespace tavlo::y {\n}  // namespace tavlo::y\n"})
            apart = apart and f"{root}/src/y/{apart}"
            (root / "graph.txt").write_text(GRAPH.format(root=root, apart=apart))
            done = subprocess.run([sys.executable, SCRIPT, "--root", root, "--targets",
                                   root / "graph.txt"], capture_output=True, text=True)
            return done.returncode, done.stdout

    def test_a_library_of_distinct_local_names_and_public_overloads_passes(self):
        code, out = self.run_on_library(LIB_B_CLEAN)
        self.assertEqual(code, 0, out)

    def test_a_library_file_meeting_another_in_a_batch_fails(self):
        for what, line in LIB_PLANTED.items():
            with self.subTest(what):
                planted = LIB_B_CLEAN.replace("}  // namespace\n", line + "}  // namespace\n", 1)
                code, out = self.run_on_library(planted)
                self.assertEqual(code, 1, out)
                self.assertIn("src/y (tavlo_y): ", out)
                self.assertIn("lib_b.cpp", out)
                if what.endswith("a header calls") or what.endswith("a header names"):
                    self.assertIn("is called in y/y.h" if "calls" in what else "is named in y/y.h",
                                  out)

    def test_a_library_file_apart_may_repeat_a_name(self):
        for what in ("constant", "macro left defined", "call of the other file's helper"):
            with self.subTest(what):
                planted = LIB_B_CLEAN.replace("}  // namespace\n",
                                              LIB_PLANTED[what] + "}  // namespace\n", 1)
                code, out = self.run_on_library(planted, apart="lib_b.cpp")
                self.assertEqual(code, 0, out)

    def test_the_real_tree_passes(self):
        done = subprocess.run([sys.executable, SCRIPT, "--root", ROOT], capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
