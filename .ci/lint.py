"""Static checks that the compiler does not make. Fails (exit 1) listing every hit.

Dangling temporaries: in C++20 the temporaries of a range-for initializer die
before the loop body runs, and a reference (or a py::handle, a pointer or a
string_view) bound to the result of a chain dies with the chain. In
    for (py::handle f : df.attr("schema").attr("fields"))
the schema object is released before its fields are read; DataFrames that build
their schema on access then crash the process. Bind the start of the chain to a
named object first.

Usage: python .ci/lint.py [FILE or DIRECTORY ...]   (default: src)
"""

import pathlib
import re
import sys

SOURCES = (".cpp", ".cc", ".h", ".hpp")


def blank_comments_and_literals(text):
    """The text with comments and the insides of string/char literals replaced by
    spaces (newlines kept, so offsets and line numbers stay)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delimiter = ")" + text[i + 2 : k] + '"'
            j = text.find(delimiter, k)
            j = n if j < 0 else j + len(delimiter)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : j]))
            i = j
        elif c in "\"'":
            # a digit separator (1'000) is no literal
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start):
    """Index of the bracket closing the one at `start`."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for i in range(start, len(text)):
        c = text[i]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if not stack or stack.pop() != c:
                return None
            if not stack:
                return i
    return None


def outer_level(expr):
    """`expr` with the contents of every bracket pair removed: `a.b(x.y()).c[i]` -> `a.b().c[]`."""
    out, depth = [], 0
    for c in expr:
        if c in "([{":
            if depth == 0:
                out.append(c)
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                out.append(c)
        elif depth == 0:
            out.append(c)
    return "".join(out)


# A call or subscript whose result is used again: the first result is a temporary
# that the rest of the chain only borrows from. `->` after a call is left out: such
# calls return plain pointers to objects that outlive the statement.
CHAIN = re.compile(r"[)\]]\s*(\.|\[|\()")


def top_level_colon(inside):
    depth = 0
    for i, c in enumerate(inside):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0:
            if c == ";":
                return None  # a classic three-part for
            if c == ":" and inside[i - 1 : i] != ":" and inside[i + 1 : i + 2] != ":":
                return i
    return None


# Declarations that keep only a view of their initializer.
VIEW_DECLARATION = re.compile(
    r"(?:(?<=[;{}(])|^)\s*(?:const\s+)?"
    r"(?:[\w:]+(?:<[^;=]*?>)?\s*(?:&&|&)|py::handle|pybind11::handle|std::string_view|const\s+char\s*\*|char\s*\*)"
    r"\s*(\w+)\s*=(?!=)",
    re.M,
)


def scan(path):
    text = blank_comments_and_literals(path.read_text(encoding="utf-8"))
    hits = []

    def line_of(offset):
        return text.count("\n", 0, offset) + 1

    for m in re.finditer(r"\bfor\s*\(", text):
        start = m.end() - 1
        end = matching(text, start)
        if end is None:
            continue
        inside = text[start + 1 : end]
        colon = top_level_colon(inside)
        if colon is None:
            continue
        range_init = outer_level(inside[colon + 1 :])
        if CHAIN.search(range_init):
            hits.append((line_of(m.start()), "range-for over a chained temporary"))
    for m in VIEW_DECLARATION.finditer(text):
        end = text.find(";", m.end())
        if end < 0:
            continue
        initializer = text[m.end() : end]
        if "{" in initializer or "}" in initializer:
            continue  # a lambda or block, not a plain initializer
        if CHAIN.search(outer_level(initializer)):
            hits.append((line_of(m.start(1)), f"'{m.group(1)}' refers into a chained temporary"))
    return hits


def main(roots):
    failures = 0
    for root in map(pathlib.Path, roots):
        files = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in SOURCES)
        for path in files:
            for line, what in scan(path):
                print(f"{path}:{line}: {what}; bind the start of the chain to a named object first")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
