#!/usr/bin/env python3
"""Writes the data of the editor benchmark as a script for the measuring page:
window.__BENCH_DATA__ = {patches, endContent, note}.

  prepare.py TRACE_JSON_GZ OUT_JS [NOTE_BYTES]

patches: every patch of the editing trace in order, [position, deleted count, inserted text]
(the positions count UTF-16 units, as the editor does; the trace is ASCII). note: a generated
note of about NOTE_BYTES (1 MB) with the note features the editor decorates.
"""
import gzip
import json
import sys

LANGUAGES = ["python", "javascript", "rust", "sql", "json", "bash"]

CODE = {
    "python": "def total(rows, rate={i}):\n    return sum(r.amount * rate for r in rows if r.open)\n",
    "javascript": "export function visible(items) {{\n  return items.filter((x) => x.id > {i}).map((x) => x.name);\n}}\n",
    "rust": "fn weight(xs: &[u32]) -> u64 {{\n    xs.iter().map(|&x| u64::from(x) * {i}).sum()\n}}\n",
    "sql": "SELECT id, title FROM notes\nWHERE updated > {i} AND tag = 'garden'\nORDER BY updated DESC;\n",
    "json": '{{"id": {i}, "tags": ["garden", "plan"], "done": false}}\n',
    "bash": 'for f in notes/*.md; do\n  grep -c "#plan" "$f" || echo {i}\ndone\n',
}


def section(i: int) -> str:
    lang = LANGUAGES[i % len(LANGUAGES)]
    return (
        f"## Section {i}: planning the garden of week {i % 52 + 1}\n\n"
        f"Paragraph {i} has **bold words**, _emphasis_, `inline code`, a "
        f"[web link](https://example.com/notes/{i}?ref=bench), a wiki link [[Project {i % 97}]], "
        f"an aliased one [[Reading list|the list]], tags #project/p{i % 17} #idea and inline math "
        f"$a_{i % 9}^2 + b^2 = c^2$. It goes on for a while so that the line wraps in the editor, "
        f"as prose does in real notes, with a footnote-like remark and a date 2024-05-{i % 28 + 1:02}.\n\n"
        f"- [ ] Open task {i} for [[Weekly plan]] #todo\n"
        f"- [x] Done task {i}, see https://example.org/{i}\n"
        f"  - [ ] Nested task {i} with `code` and *emphasis*\n"
        f"1. First step of {i}\n2. Second step with a [link](https://example.net/{i})\n\n"
        f"| Item | Owner | Amount |\n| --- | :---: | ---: |\n"
        f"| Seeds {i} | [[Ana]] | {i * 3} |\n| Soil | #shared | {i * 7 % 101} |\n"
        f"| Tools | **Ben** | ${i % 50}.00 |\n\n"
        f"```{lang}\n{CODE[lang].format(i=i)}```\n\n"
        f"$$\n\\int_0^{{{i % 10 + 1}}} x^2 \\, dx = \\frac{{x^3}}{{3}}\n$$\n\n"
        f"> A quoted line {i} with a #quote tag and [[Source {i % 13}]].\n\n"
        f"### Notes on {i}\n\nShort closing line {i}. ==Highlighted== and ~~struck~~ words.\n\n"
    )


def note(size: int) -> str:
    parts = [
        "---\ntitle: Benchmark note\ntags: [bench, editor]\ncreated: 2024-05-01\n---\n\n"
        "# Benchmark note\n\nTyping starts here: \n\n"
    ]
    length = len(parts[0])
    i = 0
    while length < size:
        parts.append(section(i))
        length += len(parts[-1])
        i += 1
    return "".join(parts)


def main() -> None:
    trace_path, out_path = sys.argv[1], sys.argv[2]
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
    with gzip.open(trace_path, "rt", encoding="utf-8") as f:
        trace = json.load(f)
    if trace.get("startContent"):
        sys.exit("prepare.py: the trace must start from an empty text")
    patches = [p for txn in trace["txns"] for p in txn["patches"]]
    data = {"patches": patches, "endContent": trace["endContent"], "note": note(size)}
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("window.__BENCH_DATA__ = ")
        json.dump(data, f, separators=(",", ":"))
        f.write(";\n")


if __name__ == "__main__":
    main()
