#!/usr/bin/env python3
"""Fails when a mutable static of src/ is not on ARCHITECTURE.md's allow-list.

Shared mutable state lives in the managed state objects and in what a run hands its parts
(AppHandle); what is kept process-wide instead is named, with its reason, in the ```statics block
of ARCHITECTURE.md, one "path: name" a line (folders relative to the root, "#" starts a comment).
A mutable static is a variable declared `static` or `thread_local` without const or constexpr
(function-local, class or namespace scope), or a variable at namespace scope (column 0) that is
not const. Usage: check_statics.py [--root DIR] [--architecture FILE]
"""

import argparse
import pathlib
import re
import sys

SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
TYPE = r"[A-Za-z_][\w:<>,\s\*&]*?"
STATIC = re.compile(
    r"(?:^|[;{}])[ \t]*(?:inline[ \t]+)?(?:static|thread_local)[ \t]+(?:inline[ \t]+)?(?:thread_local[ \t]+)?"
    r"(?:static[ \t]+)?(?!constexpr\b|const\b|inline\b|void\b|consteval\b|constinit\b)"
    rf"({TYPE})[ \t\*&]+(?!const\b)(\w+)[ \t]*(\(|\{{|=|;|\[)",
    re.MULTILINE,
)
GLOBAL = re.compile(
    r"^(?!const\b|constexpr\b|inline\b|static\b|thread_local\b|using\b|namespace\b|struct\b|"
    r"class\b|enum\b|template\b|typedef\b|extern\b|return\b|friend\b|union\b|public\b|private\b|"
    r"protected\b|case\b|default\b|else\b|do\b|concept\b)"
    rf"({TYPE})[ \t\*&]+(\w+)[ \t]*(\{{[^;()]*\}}|=[^;()]*)?;[ \t]*(?://.*)?$",
    re.MULTILINE,
)
# Two words in a row inside the parentheses: a parameter list, so a function, not a variable.
PARAMETERS = re.compile(r"^\s*$|[\w>\]&\*]\s+[\*&]*\w+\s*(,|=|$)|\bconst\b|&")


def strip_comments(text: str) -> str:
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def parenthesised(text: str, start: int) -> str:
    depth, i = 0, start
    while i < len(text):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1 : i]
        i += 1
    return ""


def mutable_statics(root: pathlib.Path):
    found = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
        rel = path.relative_to(root).as_posix()
        for m in STATIC.finditer(text):
            if m.group(3) == "(" and PARAMETERS.search(parenthesised(text, m.end(3) - 1)):
                continue
            found.append((rel, m.group(2), text.count("\n", 0, m.start()) + 1))
        for m in GLOBAL.finditer(text):
            if m.group(1).strip() in {"return", "delete", "goto", "throw"}:
                continue
            found.append((rel, m.group(2), text.count("\n", 0, m.start()) + 1))
    return found


def allow_list(architecture: pathlib.Path):
    text = architecture.read_text(encoding="utf-8")
    block = re.search(r"^```statics\n(.*?)^```", text, re.MULTILINE | re.DOTALL)
    if not block:
        sys.exit(f"{architecture}: no ```statics block")
    allowed = set()
    for number, line in enumerate(block.group(1).splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        path, sep, name = line.partition(":")
        if not sep or not name.strip():
            sys.exit(f"{architecture}: statics line {number} is not 'path: name': {line}")
        allowed.add((path.strip(), name.strip()))
    return allowed


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent,
                        type=pathlib.Path)
    parser.add_argument("--architecture", type=pathlib.Path)
    args = parser.parse_args()
    architecture = args.architecture or args.root / "ARCHITECTURE.md"
    allowed = allow_list(architecture)
    found = mutable_statics(args.root)
    bad = [(p, n, line) for p, n, line in found if (p, n) not in allowed]
    for path, name, line in bad:
        print(f"{path}:{line}: mutable static '{name}' is not on the allow-list of {architecture.name}")
    stale = sorted(allowed - {(p, n) for p, n, _ in found})
    for path, name in stale:
        print(f"{architecture.name}: the allow-list names '{path}: {name}', which is not there any more")
    if bad or stale:
        return 1
    print(f"statics: every mutable static of src/ is on the allow-list ({len(found)} found)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
