#!/usr/bin/env python3
"""Holds a translation unit to a budget of project headers.

Compiles FILE for syntax only, with the flags the build uses for it (compile_commands.json; for a
file of a unity batch, its batch's) and `-H`, and counts the distinct headers under the source
tree's src/ that the compiler opens. Fails when there are more than --max, listing them in include
order, so a header that starts pulling a subsystem into every command file is caught where it
happens.

Usage: check_header_budget.py --root SRC_ROOT --compile-commands BUILD/compile_commands.json
                              --file src/app/families/quote_commands.cpp --max 40
"""

import argparse
import json
import os
import shlex
import subprocess
import sys


def compile_command(entries, path):
    """The build's command for path and its folder. A file compiled in a unity batch
    (cmake/TavloTargets.cmake) has no entry of its own: it takes its batch's command, the one of
    the batch source that includes it, with the batch source replaced by the file itself, so
    that what is counted is what the file alone opens."""
    for entry in entries:
        if os.path.realpath(os.path.join(entry["directory"], entry["file"])) == path:
            args = entry.get("arguments") or shlex.split(entry["command"])
            return args, entry["directory"]
    included = f'#include "{path}"'
    for entry in entries:
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if os.sep + "Unity" + os.sep not in source or not os.path.exists(source):
            continue
        with open(source) as f:
            if included not in f.read().splitlines():
                continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        args = [path if os.path.realpath(os.path.join(entry["directory"], a)) == source else a
                for a in args]
        return args, entry["directory"]
    return None, None


def syntax_only(args):
    """The build's command without its outputs: -o and the dependency file options with their
    operands dropped, -g dropped."""
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-g", "-MD", "-MMD") or arg.startswith("-o"):
            continue
        out.append(arg)
    return out + ["-H", "-fsyntax-only"]


def project_headers(h_output, src_root):
    """The distinct headers under src_root in `-H` output, in the order first opened."""
    seen = []
    for line in h_output.splitlines():
        dots, _, name = line.partition(" ")
        if not dots or set(dots) != {"."}:
            continue
        real = os.path.realpath(name.strip())
        if real.startswith(src_root + os.sep) and real not in seen:
            seen.append(real)
    return seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--max", type=int, required=True)
    opts = parser.parse_args()

    root = os.path.realpath(opts.root)
    src_root = os.path.join(root, "src")
    path = os.path.realpath(os.path.join(root, opts.file))
    with open(opts.compile_commands) as f:
        entries = json.load(f)
    args, directory = compile_command(entries, path)
    if args is None:
        print(f"header budget: {opts.file} is not in {opts.compile_commands}")
        return 1
    # A compiler cache in front of the compiler would not pass -H through to its output.
    while args and (os.path.basename(args[0]) in ("ccache", "env") or "=" in args[0]):
        args = args[1:]
    run = subprocess.run(syntax_only(args), cwd=directory, capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stderr)
        print(f"header budget: {opts.file} does not compile")
        return 1
    headers = project_headers(run.stderr, src_root)
    count = len(headers)
    if count > opts.max:
        print(f"header budget: {opts.file} opens {count} project headers, more than {opts.max}:")
        for header in headers:
            print("  " + os.path.relpath(header, root))
        return 1
    print(f"header budget: {opts.file} opens {count} project headers (at most {opts.max})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
