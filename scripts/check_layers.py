#!/usr/bin/env python3
"""Fails when a source folder includes a header of a folder it may not depend on.

The allowed edges are written once, in the ```layers block of ARCHITECTURE.md:

    folder: allowed folders...          (folders are relative to src/)
    <system/prefix>: folders...          (system headers only those folders may include)

A file belongs to the longest folder of the table that is a prefix of its path; a folder may
always include itself. Usage: check_layers.py [--root DIR] [--architecture FILE]
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}


def read_table(architecture: pathlib.Path):
    text = architecture.read_text(encoding="utf-8")
    block = re.search(r"^```layers\n(.*?)^```", text, re.MULTILINE | re.DOTALL)
    if not block:
        sys.exit(f"{architecture}: no ```layers block")
    folders, system = {}, {}
    for number, line in enumerate(block.group(1).splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        key, sep, rest = line.partition(":")
        if not sep:
            sys.exit(f"{architecture}: layers line {number} has no ':': {line}")
        key, allowed = key.strip(), rest.split()
        if key.startswith("<") and key.endswith(">"):
            system[key[1:-1]] = set(allowed)
        else:
            folders[key] = set(allowed)
    for key, allowed in folders.items():
        for target in allowed | set().union(*system.values()):
            if target not in folders:
                sys.exit(f"{architecture}: layers entry {key} names unknown folder {target}")
    return folders, system


def owner(path: str, folders):
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def check(root: pathlib.Path, folders, system):
    src = root / "src"
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
            continue
        relative = file.relative_to(src).as_posix()
        mine = owner(relative, folders)
        if mine is None:
            faults.append(f"src/{relative}: folder not in the layers table")
            continue
        text = file.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            kind, header = match.groups()
            line = text.count("\n", 0, match.start()) + 1
            if kind == '"':
                theirs = owner(header, folders)
                if theirs is None:
                    if "/" not in header:
                        continue  # a library's own header (blake3.h), not one of our folders
                    faults.append(f"src/{relative}:{line}: includes {header}, not in any layer")
                elif theirs != mine and theirs not in folders[mine]:
                    faults.append(
                        f"src/{relative}:{line}: {mine} may not include {header} ({theirs})")
            else:
                for prefix, allowed in system.items():
                    if header.startswith(prefix) and mine not in allowed:
                        faults.append(
                            f"src/{relative}:{line}: only {' '.join(sorted(allowed))} "
                            f"may include <{header}>")
    return faults


def main():
    parser = argparse.ArgumentParser()
    here = pathlib.Path(__file__).resolve().parent.parent
    parser.add_argument("--root", type=pathlib.Path, default=here)
    parser.add_argument("--architecture", type=pathlib.Path)
    args = parser.parse_args()
    folders, system = read_table(args.architecture or args.root / "ARCHITECTURE.md")
    faults = check(args.root, folders, system)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) break the layers of ARCHITECTURE.md")
        return 1
    print("layers: every include follows ARCHITECTURE.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
