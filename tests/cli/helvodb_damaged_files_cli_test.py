#!/usr/bin/env python3
"""Damaged, hostile and lost database files met the way a user meets them: a database folder
written through tavlo-invoke's "helvodb" service (a collection with vectors, payloads, a payload
index, text and sparse vectors; a graph collection with edges; a FLUSH FULL between two rounds of
writes), then every file of it damaged in turn (one flipped byte in the middle, cut in the
middle, zero-filled, removed, a FIFO, a link to a copy elsewhere), both as the writes left the
folder and once an open has checkpointed it. Each case's reads must give back exactly what the
undamaged folder answers, or fail with an error naming the file, or answer a collection whose
warnings name the file; within 5 s, never a hang. Then: one flipped byte in "payloads.log" costs
at most the one payload it hit, and a collection folder that is a link into another database is
refused.

    helvodb_damaged_files_cli_test.py path/to/tavlo-invoke
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

INVOKE = os.path.realpath(sys.argv[1])
DB = os.path.join("index", "helvodb")
FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAIL:", what)


def batch(data, calls, timeout=60):
    """The answers of one tavlo-invoke --batch run, one line each, or None when it hung."""
    try:
        run = subprocess.run([INVOKE, "--app-data", data, "--batch"], input="\n".join(calls) + "\n",
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return run.stdout.splitlines()


def point(i, version):
    return {"id": i, "vector": [i, version, 0.5, 1],
            "payload": {"t": "w%d v%d" % (i % 5, version), "n": i},
            "sparseVector": {str(i % 3): 1, str(7 + version): 0.5}}


def sparse_upsert(ids, version):
    request = {"collection": "k", "points": [point(i, version) for i in ids]}
    return "plugin:helvodb|sparse_upsert " + json.dumps({"request": request})


def write_folder(data):
    calls = [
        'plugin:helvodb|create_collection {"request":{"name":"k","dimension":4,"metric":"euclidean"}}',
        'plugin:helvodb|create_graph_collection {"request":{"name":"g"}}',
        sparse_upsert(range(1, 41), 1),
        'plugin:helvodb|create_index {"request":{"collection":"k","fieldName":"n"}}',
        'plugin:helvodb|add_edges_batch {"request":{"collection":"g","edges":[[1,1,2,"r"],[2,2,3,"r"],[3,1,3,"r"]]}}',
        'plugin:helvodb|query {"request":{"query":"FLUSH FULL"}}',
        sparse_upsert(range(35, 61), 2),
        'plugin:helvodb|delete_points {"request":{"collection":"k","ids":[2,3]}}',
        'plugin:helvodb|add_edges_batch {"request":{"collection":"g","edges":[[4,3,4,"s"],[5,4,5,"s"]]}}',
    ]
    answers = batch(data, calls)
    if answers is None or any(a.startswith("error") for a in answers) or len(answers) != len(calls):
        sys.exit("writing the folder failed: %r" % answers)


READS = [
    'plugin:helvodb|get_collection {"name":"k"}',
    'plugin:helvodb|list_collections {}',
    'plugin:helvodb|get_points {"request":{"collection":"k","ids":[%s]}}'
    % ",".join(str(i) for i in range(1, 61)),
    'plugin:helvodb|get_edges {"request":{"collection":"g"}}',
    'plugin:helvodb|search {"request":{"collection":"k","vector":[10,1,0.5,1],"topK":5}}',
] + ['plugin:helvodb|text_search {"request":{"collection":"k","query":"w%d","topK":100}}' % w
     for w in range(5)] + [
    'plugin:helvodb|sparse_search {"request":{"collection":"k","sparseVector":{"%s":1},"topK":100}}'
    % t for t in ("0", "1", "2", "8", "9")]
LIST_LINE = 1  # a collection whose open failed is left out of the listing


def comparable(value):
    """An answer without its timings and warnings."""
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items() if k not in ("timingMs", "warnings")}
    if isinstance(value, list):
        return [comparable(v) for v in value]
    return value


def warnings_of(lines):
    found = []
    for line in lines[:2]:
        if line.startswith("error"):
            continue
        value = json.loads(line)
        for c in value if isinstance(value, list) else [value]:
            found += c.get("warnings", [])
    return found


def damage(path, how, elsewhere):
    data = open(path, "rb").read()
    # The data file is made long ahead and ends in room no row uses yet: its middle is taken
    # over the bytes up to its last row, so that a flip or a cut hits rows.
    used = len(data.rstrip(b"\0")) if os.path.basename(path) == "vectors.dat" else len(data)
    if how in ("flip", "cut", "zero") and used < 2:
        return False
    if how == "flip":
        data = bytearray(data)
        data[used // 2] ^= 0x5A
        open(path, "wb").write(data)
    elif how == "cut":
        os.truncate(path, used // 2)
    elif how == "zero":
        open(path, "wb").write(bytes(len(data)))
    elif how == "remove":
        os.remove(path)
    elif how == "fifo":
        os.remove(path)
        os.mkfifo(path)
    elif how == "link":
        shutil.copy(path, elsewhere)
        os.remove(path)
        os.symlink(elsewhere, path)
    return True


def table(work, pristine, reference):
    files = [os.path.join(DB, "helvodb.lock")]
    for c in ("k", "g"):
        folder = os.path.join(pristine, DB, c)
        files += [os.path.join(DB, c, f) for f in sorted(os.listdir(folder))]
    counts = {}
    os.makedirs(work, exist_ok=True)
    for rel in files:
        name = os.path.basename(rel)
        for how in ("flip", "cut", "zero", "remove", "fifo", "link"):
            case = os.path.join(work, "case")
            shutil.rmtree(case, ignore_errors=True)
            subprocess.run(["cp", "-a", "--sparse=always", pristine, case], check=True)
            if not damage(os.path.join(case, rel), how, os.path.join(work, "elsewhere")):
                continue
            where = "%s, %s" % (rel, how)
            started = time.monotonic()
            lines = batch(case, READS, timeout=5)
            if lines is None or time.monotonic() - started > 5:
                fail(where + ": no answer within 5 s")
                continue
            if len(lines) != len(reference):
                fail(where + ": %d answers for %d reads" % (len(lines), len(reference)))
                continue
            errors = [l for l in lines if l.startswith("error")]
            same = [l.startswith("error") or comparable(json.loads(l)) == r
                    for l, r in zip(lines, reference)]
            if not errors and all(same):
                verdict = "exact data"
            elif errors and all(name in e for e in errors) and all(
                    s or i == LIST_LINE for i, s in enumerate(same)):
                verdict = "an error naming the file"
            elif not errors and any(name in w for w in warnings_of(lines)):
                verdict = "kept what it could, with a warning naming the file"
            else:
                changed = next(i for i, s in enumerate(same) if not s) if not all(same) else 0
                fail("%s: a silent change or an error not naming the file: %s"
                     % (where, (errors or [lines[changed]])[0][:300]))
                continue
            counts[verdict] = counts.get(verdict, 0) + 1
    return counts


def reads_of(data):
    lines = batch(data, READS)
    if lines is None or any(l.startswith("error") for l in lines) or warnings_of(lines):
        sys.exit("the undamaged folder does not read back: %r" % lines)
    return [comparable(json.loads(l)) for l in lines]


def main():
    base = tempfile.mkdtemp(prefix="tavlo-helvodb-damage-")
    try:
        written = os.path.join(base, "written")
        write_folder(written)
        checkpointed = os.path.join(base, "checkpointed")
        subprocess.run(["cp", "-a", "--sparse=always", written, checkpointed], check=True)
        reference = reads_of(checkpointed)  # this open checkpoints the copy
        if open(os.path.join(checkpointed, DB, "k", "vectors.wal"), "rb").read() != b"\x04":
            fail("the open's checkpoint leaves the checkpoint mark in vectors.wal")
        for label, folder in (("as written", written), ("checkpointed", checkpointed)):
            counts = table(os.path.join(base, "work"), folder, reference)
            print(label + ":", ", ".join("%d %s" % (n, v) for v, n in sorted(counts.items())))

        # One flipped byte in the payload log: the record it hit is lost and named, the
        # payloads written after it are all there.
        case = os.path.join(base, "flip")
        subprocess.run(["cp", "-a", "--sparse=always", written, case], check=True)
        log = os.path.join(case, DB, "k", "payloads.log")
        data = bytearray(open(log, "rb").read())
        data[len(data) // 3] ^= 0x01
        open(log, "wb").write(data)
        lines = batch(case, READS[:3])
        got = json.loads(lines[2])
        want = reference[2]
        lost = [w["id"] for g, w in zip(got, want) if w is not None and g != w]
        if len(lost) > 1 or any(g is None or g["vector"] != w["vector"]
                                for g, w in zip(got, want) if w is not None):
            fail("a flipped byte in payloads.log changed more than one payload: %r" % lost)
        if not any("payloads.log" in w for w in warnings_of(lines)):
            fail("the lost payload is not named in the collection's warnings: " + lines[0])
        print("payloads.log, one flipped byte: %d payload lost, named in the warnings" % len(lost))

        # A second application-data folder whose collection is a link to the first one's.
        other = os.path.join(base, "other")
        os.makedirs(os.path.join(other, DB))
        os.symlink(os.path.join(written, DB, "k"), os.path.join(other, DB, "k"))
        before = {f: open(os.path.join(written, DB, "k", f), "rb").read()
                  for f in os.listdir(os.path.join(written, DB, "k"))}
        lines = batch(other, ['plugin:helvodb|get_collection {"name":"k"}',
                              sparse_upsert([99], 3)])
        for line in lines:
            if not (line.startswith("error") and "Symbolic links are not followed" in line):
                fail("a linked collection folder was opened: " + line[:300])
        after = {f: open(os.path.join(written, DB, "k", f), "rb").read()
                 for f in os.listdir(os.path.join(written, DB, "k"))}
        if after != before:
            fail("the refused link changed the other database's files")
        print("linked collection folder: refused, the other database unchanged")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if FAILURES:
        print("%d failures" % len(FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
