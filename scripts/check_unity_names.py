#!/usr/bin/env python3
"""Fails when two files of a test folder that compile in one batch define the same file-local name.

The files of a tavlo_test folder compile in unity batches (cmake/TavloTargets.cmake): one
translation unit of several files, so the names each file keeps to itself (anonymous namespaces,
namespace-scope helpers) meet. The same name twice is a redefinition, or, for functions of other
signatures, an overload set in which a call may quietly pick the other file's helper. A file that
needs such a name is listed in its folder's APART list and compiles on its own.

A name counts when a line at column 0 defines it: a class, struct or enum, a function, a variable
(const, constexpr, static or inline, or a k-constant), an alias (`using N = ...`, a repeat of the
same alias is fine) or a using-declaration (`using a::b::N;`, fine when it names the same entity,
told by the name and the namespace just before it). Usage: check_unity_names.py [--root DIR]
"""

import argparse
import collections
import pathlib
import re
import sys

TYPE = r"[A-Za-z_][\w:<>,\s\*&]*?"
DEFINITIONS = [
    re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)"
               r"\s*(?:final\s*)?[{:]"),
    re.compile(rf"^(?:static\s+|inline\s+|constexpr\s+|\[\[\w+\]\]\s+)*{TYPE}[\s\*&]+(\w+)\s*\("),
    re.compile(rf"^(?:static\s+|inline\s+|constexpr\s+|const\s+)+{TYPE}[\s\*&]+(\w+)\s*[=\{{\[;]"),
    re.compile(rf"^{TYPE}\s+(k[A-Z]\w*)\s*[=\{{]"),
]
ALIAS = re.compile(r"^using\s+(\w+)\s*=\s*(.+?);")
USING = re.compile(r"^using\s+((?:\w+::)+)(\w+)\s*;")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "main", "operator"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def names_of(text):
    """{name: what it is} for the file-local names a file defines at column 0."""
    found = {}
    for line in strip_comments(text).splitlines():
        if not line or line[0].isspace() or line.startswith(("#", "}", "namespace")):
            continue
        if m := ALIAS.match(line):
            found[m.group(1)] = "alias " + " ".join(m.group(2).split())
            continue
        if m := USING.match(line):
            qualifiers = m.group(1).rstrip(":").split("::")[-1:]
            found[m.group(2)] = "using " + "::".join(qualifiers + [m.group(2)])
            continue
        if line.startswith("using"):
            continue
        for pattern in DEFINITIONS:
            if (m := pattern.match(line)) and m.group(1) not in KEYWORDS:
                found[m.group(1)] = "definition"
                break
    return found


def apart_files(cmake_text):
    """The files of the APART list of a folder's tavlo_test call."""
    call = re.search(r"tavlo_test\((.*?)\)", cmake_text, flags=re.S)
    if not call:
        return None
    words = strip_cmake_comments(call.group(1)).split()
    if "APART" not in words:
        return set()
    listed = words[words.index("APART") + 1:]
    return set(w for w in listed if w.endswith(".cpp"))


def strip_cmake_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def check(root):
    problems = []
    for cmake in sorted(root.glob("tests/**/CMakeLists.txt")):
        apart = apart_files(cmake.read_text())
        if apart is None:
            continue
        folder = cmake.parent
        seen = collections.defaultdict(list)
        for source in sorted(folder.glob("*.cpp")):
            if source.name in apart:
                continue
            for name, kind in names_of(source.read_text()).items():
                seen[name].append((source.name, kind))
        for name, where in sorted(seen.items()):
            if len(where) < 2:
                continue
            kinds = {kind for _, kind in where}
            if len(kinds) == 1 and next(iter(kinds)) != "definition":
                continue  # the same alias or the same entity brought in again
            files = ", ".join(f for f, _ in where)
            problems.append(f"{folder.relative_to(root)}: '{name}' in {files}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parents[1])
    opts = parser.parse_args()
    problems = check(opts.root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} file-local names repeat within a test folder's batches: rename or "
              "fold them into the folder's fixture header, or list one file in tavlo_test's APART")
        return 1
    print("unity names: no file-local name repeats within a test folder's batches")
    return 0


if __name__ == "__main__":
    sys.exit(main())
