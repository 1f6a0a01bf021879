#!/usr/bin/env python3
"""Fails when the public headers of one folder declare two functions whose names differ only
in letter case (`CurrentUser` beside `currentUser`): a caller could pick either by a typo.
Public headers are the .h files outside any `detail` namespace, except internal ones
(`internal.h`, `*_internal.h`, `*_impl.h`). Usage: check_header_case.py [ROOT]"""
import collections
import pathlib
import re
import sys

KEYWORDS = {"return", "co_return", "co_await", "new", "delete", "throw", "else", "case", "if",
            "while", "for", "switch", "sizeof", "alignof", "decltype", "noexcept", "requires",
            "static_assert", "operator", "explicit", "template", "typename"}
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
LITERAL = re.compile(r'R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
# A declarator: a type-ish token, then the name and its opening parenthesis.
DECL = re.compile(r"(?:[\w>&*\]]|::)\s+[&*]*\s*(~?[A-Za-z_]\w*)\s*\(")
TYPE = re.compile(r"\b(?:class|struct)\s+(\w+)")
DETAIL = re.compile(r"namespace\s+[\w:]*\bdetail\b[\w:]*\s*\{")


def strip_detail(text):
    out, pos = [], 0
    for m in DETAIL.finditer(text):
        if m.start() < pos:
            continue
        out.append(text[pos:m.start()])
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        pos = i
    out.append(text[pos:])
    return "".join(out)


def declared(path):
    text = LITERAL.sub('""', COMMENT.sub(" ", path.read_text()))
    text = "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#"))
    text = strip_detail(text)
    # A constructor shares its class's name; `Logger` beside an accessor `logger()` is fine.
    types = {m.group(1) for m in TYPE.finditer(text)}
    return {m.group(1) for m in DECL.finditer(text)} - KEYWORDS - types


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    folders = collections.defaultdict(lambda: collections.defaultdict(set))
    for top in ("lib", "src"):
        for h in sorted((root / top).rglob("*.h")):
            if h.name == "internal.h" or h.stem.endswith(("_internal", "_impl")):
                continue
            for name in declared(h):
                folders[h.parent.relative_to(root)][name.lower()].add((name, h.name))
    clashes = 0
    for folder, names in sorted(folders.items()):
        for entries in names.values():
            if len({n for n, _ in entries}) > 1:
                clashes += 1
                print(f"{folder}: " + ", ".join(f"{n} ({h})" for n, h in sorted(entries)))
    if clashes:
        sys.stdout.flush()
        print(f"check_header_case: {clashes} pair(s) of public names differ only in case",
              file=sys.stderr)
        return 1
    print("check_header_case: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
