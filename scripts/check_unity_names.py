#!/usr/bin/env python3
"""Fails when what one file keeps to itself meets another file of its unity batch.

The files of a library (tavlo_library) and of a test folder (tavlo_test) compile in unity batches
(cmake/TavloTargets.cmake): one translation unit of several files, so what each file keeps to
itself meets the files after it. A file that needs such a name is listed in its target's APART
list and compiles on its own. Which files share a target, the check takes, for libraries, from the
target graph CMake writes (--targets build/target_graph.txt: sources and the ones apart); for a
test folder, from the folder and the APART list of its tavlo_test call.

In a test folder, a name counts when a line at column 0 defines it: a class, struct or enum, a
function, a variable (const, constexpr, static or inline, or a k-constant), an alias (`using N =
...`, a repeat of the same alias is fine) or a using-declaration (`using a::b::N;`, fine when it
names the same entity, told by the name and the namespace just before it).

In a library, where most names at namespace scope are the public ones of its headers (an overload
of a public function defined in two files is no fault), what counts is what a file keeps to
itself or leaks, at namespace scope:
- names defined in an anonymous namespace, and `static` functions and variables: the same name in
  two files of a target (in the same namespace) is a redefinition or an overload set in which a
  call may pick the other file's function;
- a file-local function called without qualification, in its namespace or one inside it, by
  another file of the target that does not define one of that name itself, or by a project
  header that file reaches (a batch parses a header where its first file includes it, after all
  that the files before brought in): the call may pick it over the one it means; a name that a
  namespace on the way out declares itself (in any project header) or that a class member
  declares is found first and is no fault;
- aliases (of types and of namespaces) and using-declarations (as in a test folder; also in a
  named namespace, where they leak into the files after them), and one whose name another file
  of the target, or a header it reaches, uses without qualification in the same namespace or one
  inside it, unless that file brings in the same entity itself or declares the name in some
  scope of its own;
- using-directives (`using namespace x;`), except for the standard library's literal namespaces,
  whose operators no call of ours can mean otherwise;
- macros a file #defines and does not #undef (a default for a definition the target passes,
  `#ifndef X` / `#define X`, is left alone).
Usage: check_unity_names.py [--root DIR] [--targets BUILD/target_graph.txt]
"""

import argparse
import collections
import pathlib
import re
import sys

TYPE = r"[A-Za-z_][\w:<>,\s\*&]*?"
FUNCTION = re.compile(
    rf"^(?:template\s*<[^>]*>\s*)?(?:static\s+|inline\s+|constexpr\s+|\[\[\w+\]\]\s+)*{TYPE}"
    r"[\s\*&]+(\w+)\s*\(")
DEFINITIONS = [
    re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)"
               r"\s*(?:final\s*)?[{:]"),
    FUNCTION,
    re.compile(rf"^(?:static\s+|inline\s+|constexpr\s+|const\s+)+{TYPE}[\s\*&]+(\w+)\s*[=\{{\[;]"),
    re.compile(rf"^{TYPE}\s+(k[A-Z]\w*)\s*[=\{{]"),
]
DECLARED_TYPE = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)\s*;")
ALIAS = re.compile(r"^using\s+(\w+)\s*=\s*(.+?);")
USING = re.compile(r"^using\s+((?:\w+::)+)(\w+)\s*;")
NAMESPACE_ALIAS = re.compile(r"^namespace\s+(\w+)\s*=\s*([\w:]+)\s*;")
DIRECTIVE = re.compile(r"^using\s+namespace\s+([\w:]+)\s*;")
LITERALS = re.compile(r"^(?:::)?std(?:::\w*literals)+$")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "main", "operator", "static_assert"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def blank_literals(text):
    """The text with comments and the insides of string and character literals blanked (newlines
    kept), so that braces and names in them do not count."""
    out = []
    i, n = 0, len(text)

    def blank(chunk):
        return re.sub(r"[^\n]", " ", chunk)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(blank(text[i:j]))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(blank(text[i:j]))
            i = j
        elif c == '"' and re.search(r"(?:^|[^\w])(?:u8|u|U|L)?R$", text[max(0, i - 3):i]):
            m = re.match(r'"([^(\s]*)\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i)
            j = n if end < 0 else end + len(m.group(1) if m else "") + 2
            out.append('"' + blank(text[i + 1:j - 1]) + '"')
            i = j
        elif c == '"' or (c == "'" and not (i and (text[i - 1].isalnum() or text[i - 1] == "_"))):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + blank(text[i + 1:j - 1]) + text[j - 1:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def names_of(text):
    """{name: what it is} for the file-local names a test file defines at column 0."""
    found = {}
    for line in strip_comments(text).splitlines():
        if not line or line[0].isspace() or line.startswith(("#", "}", "namespace")):
            continue
        if m := ALIAS.match(line):
            found[m.group(1)] = "alias " + " ".join(m.group(2).split())
            continue
        if m := USING.match(line):
            qualifiers = m.group(1).rstrip(":").split("::")[-1:]
            found[m.group(2)] = "using " + "::".join(qualifiers + [m.group(2)])
            continue
        if line.startswith("using"):
            continue
        for pattern in DEFINITIONS:
            if (m := pattern.match(line)) and m.group(1) not in KEYWORDS:
                found[m.group(1)] = "definition"
                break
    return found


class LibraryFile:
    """What a library source keeps to itself or leaks, at namespace scope."""

    def __init__(self, text):
        self.names = {}  # (namespace, name): what it is
        self.functions = set()  # (namespace, name) of file-local functions
        self.leaks = []  # using-directives and macros left defined
        self.public = set()  # (namespace, name) declared or defined outside anonymous namespaces
        self.words = collections.defaultdict(set)  # namespace: the names used unqualified in it
        self.calls = collections.defaultdict(set)  # namespace: the names called unqualified
        self.includes = re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, flags=re.M)
        code = blank_literals(text)
        self._scan_scopes(code)
        self._scan_macros(code)
        # Names the file declares itself in some scope (an alias or using-declaration in a
        # function, a nested class): its uses of them mean its own.
        self.declared = set(re.findall(
            r"\b(?:using\s+(\w+)\s*=|using\s+[\w:]*::(\w+)\s*;|namespace\s+(\w+)\s*=|"
            r"(?:struct|class|enum(?:\s+class)?)\s+(\w+)\s*[{:;])", code))
        self.declared = {n for groups in self.declared for n in groups if n}

    def uses(self, table, name, namespace, public):
        """Whether the file uses `name` unqualified inside `namespace` or one nested in it, where
        the lookup reaches `namespace`: no namespace on the way out declares the name itself
        (`public`: the (namespace, name) pairs the project's headers and sources declare)."""
        for ns, names in table.items():
            if name not in names or not (ns == namespace or ns.startswith(namespace + "::")
                                         or not namespace):
                continue
            inner, found = ns, False
            while inner != namespace and not found:
                found = (inner, name) in public
                inner = inner.rpartition("::")[0] if "::" in inner else ""
            if not found:
                return True
        return False

    def _scan_scopes(self, code):
        stack = []  # ("ns", name) | ("anon", "") | ("other", "")
        head = []  # the text since the last ; { or } at this level
        lines = code.split("\n")
        continued = False
        for line in lines:
            directive = continued or line.lstrip().startswith("#")
            continued = directive and line.rstrip().endswith("\\")
            if directive:
                continue
            namespace = "::".join(name for kind, name in stack if kind == "ns" and name)
            if not (stack and stack[-1][0] == "class"):  # member declarations name members
                self.words[namespace].update(re.findall(r"(?<![\w.:>])([A-Za-z_]\w*)", line))
                self.calls[namespace].update(
                    re.findall(r"(?<![\w.:>])(\w+)\s*(?:<[^;(){}]*>\s*)?\(", line))
            if all(kind != "other" for kind, _ in stack) and line and not line[0].isspace():
                self._at_namespace_scope(line, stack)
            for c in line:
                if c == "{":
                    words = " ".join("".join(head).split())
                    if m := re.fullmatch(r"(?:inline\s+)?namespace(?:\s+([\w:]+))?(?:\s*\[\[.*\]\])?",
                                         words):
                        stack.append(("ns", m.group(1)) if m.group(1) else ("anon", ""))
                    elif re.fullmatch(r'extern\s*"\s*"', words):
                        stack.append(("ns", ""))
                    elif re.match(r"(?:template\s*<.*>\s*)?(?:class|struct|union)\b", words):
                        stack.append(("class", ""))
                    else:
                        stack.append(("other", ""))
                    head = []
                elif c == "}":
                    if stack:
                        stack.pop()
                    head = []
                elif c == ";":
                    head = []
                else:
                    head.append(c)
            head.append(" ")

    def _at_namespace_scope(self, line, stack):
        namespace = "::".join(name for kind, name in stack if kind == "ns" and name)
        if not any(kind == "anon" for kind, _ in stack):
            for pattern in (ALIAS, USING, NAMESPACE_ALIAS):
                if m := pattern.match(line):
                    self.public.add((namespace, m.group(1 if pattern is not USING else 2)))
        if m := ALIAS.match(line):
            self.names[(namespace, m.group(1))] = "alias " + " ".join(m.group(2).split())
            return
        if m := USING.match(line):
            qualifiers = m.group(1).rstrip(":").split("::")[-1:]
            self.names[(namespace, m.group(2))] = "using " + "::".join(qualifiers + [m.group(2)])
            self.functions.add((namespace, m.group(2)))
            return
        if m := NAMESPACE_ALIAS.match(line):
            self.names[(namespace, m.group(1))] = "namespace alias " + m.group(2)
            return
        if m := DIRECTIVE.match(line):
            if not LITERALS.match(m.group(1)):
                self.leaks.append(f"using namespace {m.group(1)}")
            return
        if line.startswith(("using", "namespace", "}", "extern")):
            return
        local = any(kind == "anon" for kind, _ in stack) or (
            line.startswith("static ") and not line.startswith("static_assert"))
        if not local:
            for pattern in DEFINITIONS + [DECLARED_TYPE]:
                if (m := pattern.match(line)) and m.group(1) not in KEYWORDS:
                    self.public.add((namespace, m.group(1)))
                    break
            return
        for pattern in DEFINITIONS:
            if (m := pattern.match(line)) and m.group(1) not in KEYWORDS:
                self.names[(namespace, m.group(1))] = "definition"
                if pattern is FUNCTION:
                    self.functions.add((namespace, m.group(1)))
                break

    def _scan_macros(self, code):
        defined = {}
        previous = ""
        for line in code.split("\n"):
            stripped = line.strip()
            if m := re.match(r"#\s*define\s+(\w+)", stripped):
                guard = re.match(r"#\s*ifndef\s+(\w+)", previous)
                if not (guard and guard.group(1) == m.group(1)):
                    defined[m.group(1)] = True
            elif m := re.match(r"#\s*undef\s+(\w+)", stripped):
                defined.pop(m.group(1), None)
            if stripped:
                previous = stripped
        self.leaks += [f"macro {name} left defined" for name in defined]


def apart_files(cmake_text):
    """The files of the APART list of a folder's tavlo_test call."""
    call = re.search(r"tavlo_test\((.*?)\)", cmake_text, flags=re.S)
    if not call:
        return None
    words = strip_cmake_comments(call.group(1)).split()
    if "APART" not in words:
        return set()
    listed = words[words.index("APART") + 1:]
    return set(w for w in listed if w.endswith(".cpp"))


def strip_cmake_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def check_tests(root):
    problems = []
    for cmake in sorted(root.glob("tests/**/CMakeLists.txt")):
        apart = apart_files(cmake.read_text())
        if apart is None:
            continue
        folder = cmake.parent
        seen = collections.defaultdict(list)
        for source in sorted(folder.glob("*.cpp")):
            if source.name in apart:
                continue
            for name, kind in names_of(source.read_text()).items():
                seen[name].append((source.name, kind))
        for name, where in sorted(seen.items()):
            if len(where) < 2:
                continue
            kinds = {kind for _, kind in where}
            if len(kinds) == 1 and next(iter(kinds)) != "definition":
                continue  # the same alias or the same entity brought in again
            files = ", ".join(f for f, _ in where)
            problems.append(f"{folder.relative_to(root)}: '{name}' in {files}")
    return problems


def read_libraries(root, graph):
    """{target: (folder, [batched sources])} for the targets of the graph under root/src."""
    src = (root / "src").resolve()
    libraries, current = {}, None
    for line in graph.read_text(encoding="utf-8").splitlines():
        word, _, rest = line.partition(" ")
        if word == "target":
            current = {"dir": None, "sources": [], "apart": set()}
            libraries[rest] = current
        elif word == "dir":
            current["dir"] = pathlib.Path(rest).resolve()
        elif word in ("sources", "apart"):
            files = []
            for source in filter(None, rest.split(";")):
                path = pathlib.Path(source)
                if not path.is_absolute():
                    path = current["dir"] / path
                files.append(path.resolve())
            if word == "sources":
                current["sources"] = files
            else:
                current["apart"] = set(files)
    out = {}
    for name, entry in libraries.items():
        if entry["dir"] is None or not entry["dir"].is_relative_to(src):
            continue
        batched = [s for s in entry["sources"] if s not in entry["apart"] and s.exists()
                   and s.is_relative_to(src) and s.suffix in (".cpp", ".c")]
        if len(batched) > 1:
            out[name] = (entry["dir"], batched)
    return out


class Headers:
    """The project headers a file reaches through its includes, each read once."""

    def __init__(self, src):
        self.src = src
        self.read = {}
        self.reach = {}

    def resolve(self, include, folder):
        for base in (self.src, folder):
            path = (base / include).resolve()
            if path.is_file() and path.is_relative_to(self.src):
                return path
        return None

    def file(self, path):
        if path not in self.read:
            self.read[path] = LibraryFile(path.read_text(encoding="utf-8", errors="replace"))
        return self.read[path]

    def reached(self, path, info):
        """The headers `info` (the file at `path`) reaches, transitively."""
        if path in self.reach:
            return self.reach[path]
        self.reach[path] = out = set()
        for include in info.includes:
            header = self.resolve(include, path.parent)
            if header is not None and header not in out:
                out.add(header)
                out |= self.reached(header, self.file(header))
        return out


def check_libraries(root, graph):
    problems = []
    headers = Headers((root / "src").resolve())
    public = set()
    for header in sorted(headers.src.rglob("*.h")):
        public |= headers.file(header.resolve()).public
    for target, (folder, sources) in sorted(read_libraries(root, graph).items()):
        where = f"{folder.relative_to(root.resolve()).as_posix()} ({target})"
        files = {s: LibraryFile(s.read_text(encoding="utf-8", errors="replace")) for s in sources}

        def shown(path):
            return path.relative_to(folder).as_posix()

        seen = collections.defaultdict(list)
        for source, info in files.items():
            for leak in info.leaks:
                problems.append(f"{where}: {leak} in {shown(source)}")
            for key, kind in info.names.items():
                seen[key].append((source, kind))
        for (namespace, name), defined in sorted(seen.items()):
            kinds = {kind for _, kind in defined}
            if len(defined) > 1 and (len(kinds) > 1 or "definition" in kinds):
                names = ", ".join(shown(s) for s, _ in defined)
                problems.append(f"{where}: '{name}' in {names}")

        # What the files after one in a batch read: their own text and the headers they reach
        # (a header is parsed where a file of the batch first includes it).
        def readers(source, name, namespace, table):
            found = []
            for other, theirs in files.items():
                if other == source or any(n == name for _, n in theirs.names):
                    continue
                texts = [(shown(other), theirs)] + [
                    (h.relative_to(headers.src).as_posix(), headers.file(h))
                    for h in sorted(headers.reached(other, theirs))]
                for label, text in texts:
                    if name not in text.declared and text.uses(getattr(text, table), name,
                                                                namespace, public):
                        found.append(label)
                        break
            return found

        # A using-declaration or alias reaches every file after it: one that names the same
        # word in its namespace without bringing in the same entity itself may then mean
        # another one.
        for source, info in files.items():
            for (namespace, name), kind in sorted(info.names.items()):
                if kind == "definition":
                    continue
                if found := readers(source, name, namespace, "words"):
                    problems.append(f"{where}: '{name}', {kind} in {shown(source)}, is named "
                                    f"in {', '.join(found)}")
        # A file-local function joins the overloads a call of its name in a later file picks
        # from.
        for source, info in files.items():
            for namespace, name in sorted(info.functions):
                if info.names.get((namespace, name), "").startswith("using"):
                    continue  # checked above
                if found := readers(source, name, namespace, "calls"):
                    problems.append(f"{where}: '{name}', file-local in {shown(source)}, is called "
                                    f"in {', '.join(found)}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parents[1])
    parser.add_argument("--targets", type=pathlib.Path,
                        help="the target graph (build/target_graph.txt), to check the libraries")
    opts = parser.parse_args()
    problems = check_tests(opts.root)
    if opts.targets:
        problems += check_libraries(opts.root, opts.targets)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} file-local names or leaks meet within a target's unity batches: "
              "rename them or fold real copies into one shared header of the layer, or list the "
              "file in the APART list of its tavlo_test or tavlo_library")
        return 1
    checked = "test folders' and libraries'" if opts.targets else "test folders'"
    print(f"unity names: no file-local name or leak meets within the {checked} batches")
    return 0


if __name__ == "__main__":
    sys.exit(main())
