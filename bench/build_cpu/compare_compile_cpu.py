#!/usr/bin/env python3
"""CPU time (user + sys) of compiling the same translation units in two configured build trees.

Each tree is a clone configured with CMake (its compile_commands.json); nothing needs to be built
first except the precompiled headers of a tree that uses them (their holders' .gch files). The
units both trees share are compiled pairwise, one tree right after the other in the same worker,
so both see the same machine load, and every output is discarded (-o /dev/null), so the
comparison needs no disk for objects. --fraction N compiles every Nth unit (chosen by a hash of
its path, so both trees compile the same ones) in a hashed order, so any prefix is a fair sample;
units only the second tree has (its precompiled headers) are compiled in full and added at full
weight. Links are not measured.

Usage: compare_compile_cpu.py OLD_ROOT NEW_ROOT [--fraction 4] [--jobs 8] [--only-prefix tests/]
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import tempfile


def load(root):
    with open(os.path.join(root, "build", "compile_commands.json")) as f:
        return {os.path.relpath(e["file"], root): e for e in json.load(f)}


def compile_cpu(entry, output, scratch):
    args = shlex.split(entry["command"])
    args[args.index("-o") + 1] = output
    with tempfile.NamedTemporaryFile("r", dir=scratch) as timing:
        done = subprocess.run(["/usr/bin/time", "-f", "%U %S", "-o", timing.name] + args,
                              cwd=entry["directory"], capture_output=True, text=True)
        user, system = map(float, open(timing.name).read().split()[-2:])
    return done.returncode, user + system


def digest(text, kind=hashlib.md5):
    return int(kind(text.encode()).hexdigest(), 16)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--fraction", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--only-prefix", default="")
    opts = parser.parse_args()
    old, new = load(opts.old), load(opts.new)
    common = [k for k in old if k in new and not k.startswith("build/")
              and k.startswith(opts.only_prefix)]
    sample = sorted((k for k in common if digest(k) % opts.fraction == 0),
                    key=lambda k: digest(k, hashlib.sha1))
    only_new = sorted(k for k in new if k not in old and k.startswith(opts.only_prefix or ""))
    scratch = tempfile.mkdtemp(prefix="compile-cpu-")
    extra = 0.0
    for k in only_new:
        code, cpu = compile_cpu(new[k], os.path.join(scratch, f"{digest(k):x}.out"), scratch)
        extra += cpu
        print(f"new only: {k} {cpu:.1f} s{'' if code == 0 else ' FAILED'}", flush=True)

    def pair(k):
        return (k,) + compile_cpu(old[k], "/dev/null", scratch) + compile_cpu(new[k], "/dev/null",
                                                                              scratch)

    total_old = total_new = 0.0
    failures = []
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        for n, (k, code_old, cpu_old, code_new, cpu_new) in enumerate(pool.map(pair, sample), 1):
            total_old += cpu_old
            total_new += cpu_new
            if code_old or code_new:
                failures.append(k)
            print(f"{n}/{len(sample)} {k} old {cpu_old:.1f} s new {cpu_new:.1f} s", flush=True)
    scale = opts.fraction
    print(f"sample of {len(sample)} units: old {total_old:.0f} s, new {total_new:.0f} s, "
          f"ratio {total_new / total_old:.3f}")
    print(f"estimated compile CPU: old {total_old * scale:.0f} s, new "
          f"{total_new * scale + extra:.0f} s (of which new-only units {extra:.0f} s), ratio "
          f"{(total_new * scale + extra) / (total_old * scale):.3f}")
    if failures:
        print("failed to compile: " + " ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
