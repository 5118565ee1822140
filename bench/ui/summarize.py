#!/usr/bin/env python3
"""Medians of the editor benchmark's runs (one JSON object per line and side, from measure.js)
and the application's ratios to the plain page against their targets, then the palette's key to
painted hits against its floor (side "palette", from palette_measure.js). Exits 1 when a side
reported an error or the editor did not end at the trace's text."""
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
# The palette's key to painted hits over its floor: the preview's pause plus the search alone.
PALETTE_TARGET = 1.2


def main() -> int:
    results = {"tavlo": [], "plain": [], "palette": []}
    failed = False
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            r = json.loads(line)
            if r.get("error"):
                print(f"FAIL {r['side']}: {r['error']}")
                failed = True
            elif r["side"] == "palette":
                results["palette"].append(r)
            elif not r.get("traceMatches"):
                print(f"FAIL {r['side']}: the trace did not end at its final text {r.get('traceDiffers')}")
                failed = True
            else:
                results[r["side"]].append(r)
    if not results["tavlo"] or not results["plain"]:
        print("FAIL: no complete run of both sides")
        return 1
    runs = min(len(results["tavlo"]), len(results["plain"]))
    patches = {r.get("tracePatches") for side in ("tavlo", "plain") for r in results[side]}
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
    palette(results["palette"])
    return 1 if failed or not results["palette"] else 0


def palette(runs: list) -> None:
    if not runs:
        print("FAIL palette: no complete run")
        return
    key = statistics.median(r["keyToHitsMs"] for r in runs)
    search = statistics.median(r["searchMs"] for r in runs)
    floor = statistics.median(r["floorMs"] for r in runs)
    ratio = key / floor if floor else float("inf")
    verdict = "met" if ratio <= PALETTE_TARGET else "MISSED"
    notes = ", ".join(str(n) for n in sorted({r["notes"] for r in runs}))
    samples = sum(r["samples"] for r in runs)
    print(f"\npalette over {notes} notes / its floor, medians of {len(runs)} run(s), {samples} keys:")
    print(f"{'':36}{'tavlo':>10}{'floor':>10}{'ratio':>8}  target")
    print(f"{'key to painted hits (ms)':36}{key:10.1f}{floor:10.1f}{ratio:7.2f}x  "
          f"<= {PALETTE_TARGET}x {verdict}")
    print(f"{'  floor: 180 ms + search alone (ms)':36}{'':10}{search:10.1f}")


if __name__ == "__main__":
    sys.exit(main())
