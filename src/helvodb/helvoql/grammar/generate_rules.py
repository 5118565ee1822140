#!/usr/bin/env python3
"""Generates the HelvoQL parse functions from the rule table helvoql.grammar.

Writes helvoql_rule.h (the rule enumeration), helvoql_rules.cpp (one parse function per rule over
ParseState) and helvoql_grammar_table.cpp (the rule table as data). The outputs are committed;
run this script after changing helvoql.grammar. With --check DIR it writes into DIR instead, so a
test can compare the committed files with a fresh run.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RULE_COUNT = 210
# Rule numbers other code relies on; a table edit that moves them is refused.
FIXED_NUMBERS = {"EOI": 0, "let_clause": 3, "query": 4, "order_by_arithmetic": 114,
                 "identifier": 202, "backtick_identifier": 204, "doublequote_identifier": 206,
                 "quoted_identifier": 209}
CPP_KEYWORDS = {"float"}


def enumerator(name):
    return name + "_" if name in CPP_KEYWORDS else name


def read_entries(path):
    entries = []
    for raw in open(path, encoding="utf-8"):
        line = raw.rstrip("\n")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if line[0].isspace():
            entries[-1][2] += " " + line.strip()
            continue
        name, kind, definition = (part.strip() for part in line.split(" : ", 2))
        entries.append([name, kind, definition])
    return entries


TOKEN = re.compile(r'\s*(\^\^"(?:[^"\\]|\\.)*"|\^"(?:[^"\\]|\\.)*"|"(?:[^"\\]|\\.)*"'
                   r"|'.'\.\.'.'|[A-Za-z_][A-Za-z0-9_]*|[()|?*+!&])")


def unescape(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\":
            i += 1
            out.append({"t": "\t", "r": "\r", "n": "\n", '"': '"', "\\": "\\"}[body[i]])
        else:
            out.append(c)
        i += 1
    return "".join(out)


def tokenize(text):
    tokens, pos = [], 0
    text = text.strip()
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise SystemExit(f"cannot read definition at: {text[pos:]!r}")
        tokens.append(m.group(1))
        pos = m.end()
    return tokens


class Reader:
    def __init__(self, tokens):
        self.tokens, self.i = tokens, 0

    def peek(self):
        return self.tokens[self.i] if self.i < len(self.tokens) else None

    def take(self):
        self.i += 1
        return self.tokens[self.i - 1]

    def choice(self):
        alts = [self.sequence()]
        while self.peek() == "|":
            self.take()
            alts.append(self.sequence())
        return alts[0] if len(alts) == 1 else ("choice", alts)

    def sequence(self):
        items = []
        while self.peek() not in (None, "|", ")"):
            items.append(self.prefixed())
        if not items:
            raise SystemExit("empty sequence")
        return items[0] if len(items) == 1 else ("seq", items)

    def prefixed(self):
        if self.peek() == "!":
            self.take()
            return ("not", self.prefixed())
        if self.peek() == "&":
            self.take()
            return ("and", self.prefixed())
        return self.postfixed()

    def postfixed(self):
        e = self.primary()
        while self.peek() in ("?", "*", "+"):
            e = ({"?": "opt", "*": "star", "+": "plus"}[self.take()], e)
        return e

    def primary(self):
        t = self.take()
        if t == "(":
            e = self.choice()
            if self.take() != ")":
                raise SystemExit("missing )")
            return e
        if t.startswith('^^"'):
            return ("kwword", unescape(t[3:-1]).upper())
        if t.startswith('^"'):
            return ("kw", unescape(t[2:-1]).upper())
        if t.startswith('"'):
            return ("lit", unescape(t[1:-1]))
        if t.startswith("'"):
            return ("range", t[1], t[6])
        if t in ("ANY", "SOI", "END"):
            return (t.lower(),)
        return ("rule", t)


def cpp_string(s):
    out = []
    for c in s:
        out.append({"\t": "\\t", "\r": "\\r", "\n": "\\n", '"': '\\"', "\\": "\\\\"}.get(c, c))
    return '"' + "".join(out) + '"'


def cpp_char(c):
    return "'" + {"\t": "\\t", "\r": "\\r", "\n": "\\n", "'": "\\'", "\\": "\\\\"}.get(c, c) + "'"


def byte_class(e):
    """The bytes a choice of single-byte ranges and literals matches, or None."""
    alts = e[1] if e[0] == "choice" else [e]
    chars = set()
    for a in alts:
        if a[0] == "range":
            chars.update(range(ord(a[1]), ord(a[2]) + 1))
        elif a[0] == "lit" and len(a[1]) == 1:
            chars.add(ord(a[1]))
        else:
            return None
    return frozenset(chars)


class Emitter:
    def __init__(self, names):
        self.names = names
        self.classes = []

    def class_index(self, chars):
        if chars not in self.classes:
            self.classes.append(chars)
        return self.classes.index(chars)

    def expr(self, e, atomic):
        kind = e[0]
        if kind in ("choice", "range") and byte_class(e) is not None:
            # One table lookup for a choice of single bytes (these record nothing).
            return f"s.byte_in(kByteClass{self.class_index(byte_class(e))})"
        if kind == "seq":
            sep = " && " if atomic else " && s.skip() && "
            body = sep.join(self.expr(x, atomic) for x in e[1])
            return f"s.sequence([&] {{ return {body}; }})"
        if kind == "choice":
            return "(" + " || ".join(self.expr(x, atomic) for x in e[1]) + ")"
        if kind in ("opt", "star", "plus", "not", "and"):
            fn = {"opt": "optional", "star": "repeat", "plus": "repeat1", "not": "not_ahead",
                  "and": "ahead"}[kind]
            return f"s.{fn}([&] {{ return {self.expr(e[1], atomic)}; }})"
        if kind == "lit":
            if len(e[1]) == 1:
                return f"s.byte({cpp_char(e[1])})"
            return f"s.literal({cpp_string(e[1])})"
        if kind == "kw":
            return f"s.keyword({cpp_string(e[1])})"
        if kind == "kwword":
            return f"s.keyword_word({cpp_string(e[1])})"
        if kind == "range":
            return f"s.byte_range({cpp_char(e[1])}, {cpp_char(e[2])})"
        if kind == "any":
            return "s.any()"
        if kind == "soi":
            return "s.start_of_input()"
        if kind == "end":
            return "s.end_of_input()"
        if kind == "rule":
            if e[1] not in self.names:
                raise SystemExit(f"unknown rule {e[1]}")
            return f"parse_{e[1]}(s)"
        raise SystemExit(f"unknown expression {e}")


HEADER = "// Generated by generate_rules.py from helvoql.grammar; do not edit.\n"


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    # The committed files follow the repository's formatting, so the format check passes them.
    style = os.path.join(HERE, "..", "..", "..", "..", ".clang-format")
    subprocess.run(["clang-format", "-i", f"--style=file:{os.path.normpath(style)}", path],
                   check=True)


def main():
    out_dir = HERE
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        out_dir = sys.argv[2]
    entries = read_entries(os.path.join(HERE, "helvoql.grammar"))
    names = [e[0] for e in entries]
    if len(names) != RULE_COUNT or len(set(names)) != RULE_COUNT:
        raise SystemExit(f"expected {RULE_COUNT} distinct rules, found {len(names)}")
    for name, number in FIXED_NUMBERS.items():
        if names.index(name) != number:
            raise SystemExit(f"{name} must be rule {number}")
    kinds = {"node": (True, False), "atomic": (True, True), "silent": (False, False),
             "silent atomic": (False, True)}
    trees = [Reader(tokenize(d)).choice() for _, _, d in entries]

    # helvoql_rule.h
    lines = [HEADER, "#pragma once\n", "#include <cstddef>", "#include <cstdint>\n",
             "namespace helvodb::helvoql {\n",
             "// The grammar's rules in their fixed order; the number is a node's tag and orders the",
             "// rule lists of a failure report. `float` is spelled float_ (a C++ keyword);",
             "// rule_name() gives the grammar's spelling.",
             "enum class HelvoQLRule : std::uint8_t {"]
    for i, n in enumerate(names):
        lines.append(f"  {enumerator(n)} = {i},")
    lines += ["};\n", f"inline constexpr std::size_t kHelvoQLRuleCount = {RULE_COUNT};\n",
              "}  // namespace helvodb::helvoql", ""]
    write(os.path.join(out_dir, "helvoql_rule.h"), "\n".join(lines))

    # helvoql_rules.cpp
    em = Emitter(set(names))
    bodies = []
    for (name, kind, _), tree in zip(entries, trees):
        makes_node, atomic = kinds[kind]
        inner = em.expr(tree, atomic)
        if makes_node:
            fn = "atomic_rule" if atomic else "rule"
            call = f"s.{fn}(HelvoQLRule::{enumerator(name)}, [&] {{ return {inner}; }})"
        else:
            fn = "silent_atomic_rule" if atomic else "silent_rule"
            call = f"s.{fn}([&] {{ return {inner}; }})"
        bodies.append(f"bool parse_{name}(ParseState& s) {{\n  return {call};\n}}\n")
    out = [HEADER, '#include "helvodb/helvoql/grammar/helvoql_rules.h"\n',
           "#include <array>\n",
           '#include "helvodb/helvoql/grammar/parse_state.h"\n',
           "namespace helvodb::helvoql {", "namespace {\n"]
    for i, chars in enumerate(em.classes):
        words = [0, 0, 0, 0]
        for c in chars:
            words[c // 64] |= 1 << (c % 64)
        vals = ", ".join(f"0x{w:016x}u" for w in words)
        out.append(f"constexpr ByteClass kByteClass{i}{{{{{vals}}}}};")
    out.append("")
    for n in names:
        out.append(f"bool parse_{n}(ParseState& s);")
    out.append("")
    out += bodies
    out.append("}  // namespace\n")
    out.append("bool parse_rule(HelvoQLRule rule, ParseState& s) {")
    out.append(f"  static constexpr std::array<bool (*)(ParseState&), {RULE_COUNT}> kRules = {{")
    for n in names:
        out.append(f"      &parse_{n},")
    out.append("  };")
    out.append("  return kRules[static_cast<std::size_t>(rule)](s);")
    out.append("}\n")
    out.append("}  // namespace helvodb::helvoql")
    out.append("")
    write(os.path.join(out_dir, "helvoql_rules.cpp"), "\n".join(out))

    # helvoql_grammar_table.cpp
    exprs, children = [], []

    def flatten(e):
        index = len(exprs)
        exprs.append(None)
        kind = e[0]
        if kind in ("seq", "choice"):
            kids = [flatten(x) for x in e[1]]
            first = len(children)
            children.extend(kids)
            exprs[index] = (kind, first, len(kids), "", 0, 0, 0)
        elif kind in ("opt", "star", "plus", "not", "and"):
            kid = flatten(e[1])
            first = len(children)
            children.append(kid)
            exprs[index] = (kind, first, 1, "", 0, 0, 0)
        elif kind in ("lit", "kw", "kwword"):
            exprs[index] = (kind, 0, 0, e[1], 0, 0, 0)
        elif kind == "range":
            exprs[index] = (kind, 0, 0, "", ord(e[1]), ord(e[2]), 0)
        elif kind == "rule":
            exprs[index] = (kind, 0, 0, "", 0, 0, names.index(e[1]))
        else:
            exprs[index] = (kind, 0, 0, "", 0, 0, 0)
        return index

    roots = [flatten(t) for t in trees]
    op_names = {"seq": "sequence", "choice": "choice", "opt": "optional", "star": "repeat",
                "plus": "repeat1", "not": "not_ahead", "and": "ahead", "lit": "literal",
                "kw": "keyword", "kwword": "keyword_word", "range": "byte_range", "any": "any",
                "soi": "start_of_input", "end": "end_of_input", "rule": "rule"}
    kind_names = {"node": "node", "atomic": "atomic", "silent": "silent",
                  "silent atomic": "silent_atomic"}
    t = [HEADER, '#include "helvodb/helvoql/grammar/grammar_table.h"\n',
         "namespace helvodb::helvoql {", "namespace {\n",
         f"constexpr std::array<GrammarRule, {RULE_COUNT}> kRules = {{{{"]
    for (name, kind, _), root in zip(entries, roots):
        t.append(f"    {{{cpp_string(name)}, RuleKind::{kind_names[kind]}, {root}}},")
    t.append("}};\n")
    t.append(f"constexpr std::array<GrammarExpr, {len(exprs)}> kExprs = {{{{")
    for (kind, first, count, text, lo, hi, rule) in exprs:
        t.append(f"    {{GrammarOp::{op_names[kind]}, {first}, {count}, {cpp_string(text)}, "
                 f"{lo}, {hi}, static_cast<HelvoQLRule>({rule})}},")
    t.append("}};\n")
    t.append(f"constexpr std::array<std::uint16_t, {len(children)}> kChildren = {{")
    for i in range(0, len(children), 16):
        t.append("    " + ", ".join(str(c) for c in children[i:i + 16]) + ",")
    t.append("};\n")
    t.append("}  // namespace\n")
    t.append("std::span<const GrammarRule> grammar_rules() { return kRules; }")
    t.append("std::span<const GrammarExpr> grammar_exprs() { return kExprs; }")
    t.append("std::span<const std::uint16_t> grammar_children() { return kChildren; }\n")
    t.append("}  // namespace helvodb::helvoql")
    t.append("")
    write(os.path.join(out_dir, "helvoql_grammar_table.cpp"), "\n".join(t))


if __name__ == "__main__":
    main()
