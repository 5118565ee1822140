#!/usr/bin/env python3
"""Medians of the editor benchmark's runs (one JSON object per line and side, from measure.js)
and the application's ratios to the plain page against their targets. Exits 1 when a side
reported an error or did not end at the trace's text."""
import json
import statistics
import sys

# (key, label, target ratio or None)
FIGURES = [
    ("traceMs", "trace replay, 138k patches (ms)", 1.5),
    ("traceDispatchMs", "  of which in dispatch (ms)", None),
    ("openMedianMs", "open 1 MB note (ms)", 2.0),
    ("keyP95Ms", "key to paint p95, 1 MB note (ms)", 1.5),
    ("keyP50Ms", "key to paint p50, 1 MB note (ms)", None),
]


def main() -> int:
    results = {"tavlo": [], "plain": []}
    failed = False
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            r = json.loads(line)
            if r.get("error"):
                print(f"FAIL {r['side']}: {r['error']}")
                failed = True
            elif not r.get("traceMatches"):
                print(f"FAIL {r['side']}: the trace did not end at its final text {r.get('traceDiffers')}")
                failed = True
            else:
                results[r["side"]].append(r)
    if not results["tavlo"] or not results["plain"]:
        print("FAIL: no complete run of both sides")
        return 1
    runs = min(len(results["tavlo"]), len(results["plain"]))
    patches = {r.get("tracePatches") for side in results.values() for r in side}
    print(f"\nnote editor / plain CodeMirror 6 (Markdown only), medians of {runs} run(s):")
    print(f"(trace replayed: {', '.join(str(p) for p in sorted(patches, key=str))} patches)")
    print(f"{'':36}{'tavlo':>10}{'plain':>10}{'ratio':>8}  target")
    for key, label, target in FIGURES:
        app = statistics.median(r[key] for r in results["tavlo"])
        plain = statistics.median(r[key] for r in results["plain"])
        ratio = app / plain if plain else float("inf")
        verdict = "" if target is None else f"<= {target}x {'pass' if ratio <= target else 'MISSED'}"
        print(f"{label:36}{app:10.1f}{plain:10.1f}{ratio:7.2f}x  {verdict}")
    if not failed:
        print("both sides ended the trace at its final text")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
