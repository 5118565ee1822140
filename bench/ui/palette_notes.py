#!/usr/bin/env python3
"""The palette benchmark's Garden: COUNT notes as tavlo-invoke --batch lines ("save_note ...").

Each note has a title, forty words of a small common vocabulary and one rarer word, the marker
"tag{n % 400}" spelt out (so that a query finds a few notes, not all of them); the same seed
gives the same notes on every run.
    palette_notes.py COUNT > notes.txt
"""
import json
import random
import sys

COMMON = ("river stone maple orchard lantern copper meadow harbor thistle ember willow granite "
          "falcon juniper saffron tundra cobalt prairie velvet quartz").split()
DIGITS = "zero one two three four five six seven eight nine".split()


def marker(n: int) -> str:
    return "tag" + "".join(DIGITS[int(d)] for d in str(n % 400))


def main() -> int:
    count = int(sys.argv[1])
    rng = random.Random(57)
    for n in range(count):
        words = [rng.choice(COMMON) for _ in range(40)]
        words.insert(rng.randrange(len(words)), marker(n))
        document = {
            "id": f"bench-{n:05d}",
            "kind": "note",
            "title": f"{rng.choice(COMMON).title()} {n}",
            "date": None,
            "updatedAt": "2025-01-01T00:00:00Z",
            "content": " ".join(words) + "\n",
        }
        print("save_note " + json.dumps({"request": {"document": document}}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
