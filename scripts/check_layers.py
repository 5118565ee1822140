#!/usr/bin/env python3
"""Fails when a source folder includes a header of a folder it may not depend on.

The allowed edges are written once, in the ```layers block of ARCHITECTURE.md:

    folder: allowed folders...          (folders are relative to src/)
    <system/prefix>: folders...          (system headers only those folders may include)

A file belongs to the longest folder of the table that is a prefix of its path; a folder may
always include itself. With --targets (the target graph CMake writes to build/target_graph.txt) it also checks the
build: a file may include a header of a library only when its own target links that library
(directly or through the libraries it links). The diagram of the same file (the code block after
"Each row depends only on rows below it") must agree with the table: every folder it names in
its left column sits below each folder that may include it. Usage:
check_layers.py [--root DIR] [--architecture FILE] [--targets FILE]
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


DIAGRAM_LEAD = "Each row depends only on rows below it"
DIAGRAM_COLUMN = 32  # names stand left of it, descriptions from it on


def check_diagram(text: str, folders):
    """Faults where the diagram's rows disagree with the table (none when there is no diagram)."""
    start = text.find(DIAGRAM_LEAD)
    if start < 0:
        return []
    block = re.search(r"^```\n(.*?)^```", text[start:], re.MULTILINE | re.DOTALL)
    if not block:
        return [f"ARCHITECTURE.md: no diagram block after '{DIAGRAM_LEAD}'"]
    row_of = {}
    for row, line in enumerate(block.group(1).splitlines()):
        for name in line[:DIAGRAM_COLUMN].replace(",", " ").split():
            if any(key == name or key.startswith(name + "/") for key in folders):
                row_of[name] = row

    def entry(folder):
        best = None
        for name in row_of:
            if folder == name or folder.startswith(name + "/"):
                if best is None or len(name) > len(best):
                    best = name
        return best

    faults = []
    for folder, allowed in sorted(folders.items()):
        mine = entry(folder)
        if mine is None:
            continue
        for target in sorted(allowed):
            theirs = entry(target)
            if theirs is None or theirs == mine:
                continue
            if row_of[theirs] <= row_of[mine]:
                faults.append(f"ARCHITECTURE.md diagram: {mine} may include {theirs} ({folder} -> "
                              f"{target}), so {theirs} must stand on a row below it")
    return faults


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


def read_targets(path: pathlib.Path):
    """{target: (sources as absolute paths, linked target names)} from the CMake target graph."""
    targets, current = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        word, _, rest = line.partition(" ")
        if word == "target":
            current = rest
            targets[current] = {"dir": None, "sources": [], "links": set()}
        elif word == "dir":
            targets[current]["dir"] = pathlib.Path(rest)
        elif word == "sources":
            for source in filter(None, rest.split(";")):
                source = pathlib.Path(source)
                if not source.is_absolute():
                    source = targets[current]["dir"] / source
                targets[current]["sources"].append(source.resolve())
        elif word == "links":
            for link in filter(None, rest.split(";")):
                link = re.sub(r"^\$<LINK_ONLY:(.*)>$", r"\1", link)
                targets[current]["links"].add(link)
    for entry in targets.values():
        entry["links"] &= set(targets)
    return targets


def check_links(root: pathlib.Path, targets):
    src = (root / "src").resolve()
    closure = {}

    def reach(name):
        if name not in closure:
            closure[name] = {name}
            for link in targets[name]["links"]:
                closure[name] |= reach(link)
        return closure[name]

    # A header belongs to the targets that compile its .cpp/.c, else to the libraries that
    # compile anything in its folder; a folder of headers alone belongs to no target.
    by_file, by_folder = {}, {}
    for name, entry in targets.items():
        for source in entry["sources"]:
            by_file.setdefault(source.with_suffix(""), set()).add(name)
            by_folder.setdefault(source.parent, set()).add(name)

    def owners(header: pathlib.Path):
        stem = header.with_suffix("")
        if stem in by_file:
            return by_file[stem]
        return by_folder.get(header.parent, set())

    faults = []

    def check_file(file, names):
        reachable = set().union(*(reach(name) for name in names))
        name = " or ".join(sorted(names))
        text = file.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            kind, header = match.groups()
            if kind != '"':
                continue
            path = (src / header).resolve()
            if not path.exists():
                continue
            theirs = owners(path)
            if theirs and not (theirs & reachable):
                line = text.count("\n", 0, match.start()) + 1
                shown = file.relative_to(root.resolve()).as_posix()
                faults.append(f"{shown}:{line}: {name} includes {header} of "
                              f"{' or '.join(sorted(theirs))}, which it does not link")

    for name, entry in targets.items():
        for source in entry["sources"]:
            if source.exists() and source.is_relative_to(root.resolve()):
                check_file(source, {name})
    # A header shared by two targets of one folder may include what either of them links.
    for header in sorted(src.rglob("*.h")):
        mine = owners(header.resolve())
        if mine:
            check_file(header.resolve(), mine)
    return faults


def main():
    parser = argparse.ArgumentParser()
    here = pathlib.Path(__file__).resolve().parent.parent
    parser.add_argument("--root", type=pathlib.Path, default=here)
    parser.add_argument("--architecture", type=pathlib.Path)
    parser.add_argument("--targets", type=pathlib.Path)
    args = parser.parse_args()
    folders, system = read_table(args.architecture or args.root / "ARCHITECTURE.md")
    architecture = args.architecture or args.root / "ARCHITECTURE.md"
    faults = check_diagram(architecture.read_text(encoding="utf-8"), folders)
    faults += check(args.root, folders, system)
    if args.targets:
        faults += check_links(args.root, read_targets(args.targets))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the layers of ARCHITECTURE.md")
        return 1
    print("layers: every include follows ARCHITECTURE.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
