#!/usr/bin/env python3
"""The unity names check fails on a file-local name two batched files define (scratch trees)."""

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

    def test_the_real_tree_passes(self):
        done = subprocess.run([sys.executable, SCRIPT, "--root", ROOT], capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
