"""Medians over the runs of bench/ui/typing/run.sh, the ratios against the plain CodeMirror page
and met/MISSED against the targets, and the same ratios against the floor (the plain page with
the note's Markdown language) where that side ran; for the side "before" (the application before
a change, TYPING_BEFORE) where it ran, the same lines as for the application.

    python3 summarize.py RESULTS.jsonl
"""
import json
import statistics
import sys

TARGETS = [
    # (what, figure, limit as a ratio to the plain page or an absolute limit in ms)
    ("key to pixel, median", ("keys", "medianMs"), ("ratio", 1.5)),
    ("key to pixel, p95", ("keys", "p95Ms"), ("ratio", 2.0)),
    ("CPU per key", ("keys", "cpuPerKeyMs"), ("ratio", 2.0)),
    ("burst on screen after the last key", ("burst", "settledMs"), ("ms", 500.0)),
]


def print_target(med, scene, app_side, what, part, name, kind, limit):
    app = med.get((scene, app_side, part, name))
    plain = med.get((scene, "plain", part, name))
    floor = med.get((scene, "floor", part, name))
    if app is None or (kind == "ratio" and not plain):
        print("%-6s %-36s no figure  MISSED" % (scene, what))
    elif kind == "ratio":
        print("%-6s %-36s %8.1f vs plain %8.1f: %.2fx (target <= %.1fx)  %s" % (
            scene, what, app, plain, app / plain, limit, "met" if app / plain <= limit else "MISSED"))
        if floor:
            print("%-6s %-36s %8.1f vs floor %8.1f: %.2fx (target <= %.1fx)  %s" % (
                scene, "", app, floor, app / floor, limit,
                "met" if app / floor <= limit else "MISSED"))
    else:
        print("%-6s %-36s %8.1f ms (target <= %.0f ms; plain %.1f, floor %.1f)  %s" % (
            scene, what, app, limit, plain or float("nan"), floor or float("nan"),
            "met" if app <= limit else "MISSED"))


def main(path):
    rows = [json.loads(line) for line in open(path, encoding="utf-8") if line.strip()]
    failed = [r for r in rows if "error" in r]
    for r in failed:
        print("failed: %s" % json.dumps(r), file=sys.stderr)
    figures = {}
    for r in rows:
        if "error" in r:
            continue
        for part in ("keys", "burst"):
            got = r.get(part) or {}
            # A run in which keys went unseen has no key-to-pixel figures (only its count of lost
            # keys, printed below).
            if part == "keys" and got.get("measured", 0) < got.get("keys", 0):
                got = {"lost": got.get("lost", 0)}
            for name, value in got.items():
                figures.setdefault((r["scene"], r["side"], part, name), []).append(value)
    med = {k: statistics.median(v) for k, v in figures.items()}
    lost = sum(v for (s, side, p, n), vs in figures.items() if n == "lost" for v in vs)

    print("\nmedians over %d runs (ms)" % max((r["run"] for r in rows), default=0))
    # "main/key": CPU per key of the side's first process's main thread alone (the application's
    # toolkit thread, which also forwards the keys to the page).
    print("%-6s %-9s %9s %9s %9s %9s %12s" % (
        "note", "side", "median", "p95", "cpu/key", "main/key", "burst"))
    for scene in ("short", "big"):
        for side in ("textarea", "plain", "floor", "before", "tavlo"):
            if side == "before" and not any(k[1] == "before" for k in med):
                continue
            get = lambda p, n: med.get((scene, side, p, n), float("nan"))
            keys = get("keys", "keys")
            print("%-6s %-9s %9.1f %9.1f %9.2f %9.2f %12.1f" % (
                scene, side, get("keys", "medianMs"), get("keys", "p95Ms"),
                get("keys", "cpuPerKeyMs"), get("keys", "mainThreadCpuMs") / keys,
                get("burst", "settledMs")))
    print()
    # The application now, and before the change where that side ran.
    apps = [a for a in ("before", "tavlo") if any(k[1] == a for k in med)] or ["tavlo"]
    for app_side in apps:
        if len(apps) > 1:
            print("the application %s:" % (
                "before the change (TYPING_BEFORE)" if app_side == "before" else "now"))
        for scene in ("short", "big"):
            for what, (part, name), (kind, limit) in TARGETS:
                print_target(med, scene, app_side, what, part, name, kind, limit)
    print("keys lost (no change on screen within 3 s): %d" % lost)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
