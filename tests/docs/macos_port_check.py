#!/usr/bin/env python3
"""Checks docs/macos-port.md against the tree it describes.

Every method of the shell's backend seam (each virtual method of
src/shell/backend.h, and the functions that header declares at namespace
level) and every platform file src/**/*_linux.cpp must head a row of one of
the page's tables, with every cell of that row filled. In the other
direction, every source path the page names must exist, and every test the
page cites as proof must exist: a GoogleTest case "Suite.Name" (or "Suite.*"
for any case of the suite) under tests/, an end-to-end test method
"test_..." or a test file "test_....py" under tests/e2e.

Usage: macos_port_check.py [--root DIR] [--doc FILE]; exits 1 and lists
what is missing when the page and the tree disagree.
"""
import argparse
import pathlib
import re
import sys

SEAM = "src/shell/backend.h"


def seam_names(header_text):
    """Virtual methods and namespace-level functions declared in the header."""
    names = set(re.findall(r"\bvirtual\s[^;{()~]*?\b(\w+)\s*\(", header_text))
    names |= set(re.findall(r"^[A-Za-z_][\w:<>, ]*[\s&*>](\w+)\s*\([^)]*\)\s*;", header_text, re.M))
    names.discard("operator")
    return names


def linux_files(root):
    return sorted(p.relative_to(root).as_posix() for p in (root / "src").rglob("*_linux.cpp"))


def table_rows(doc_text):
    """(first cell, all cells) of every table row that is not a header rule."""
    rows = []
    for line in doc_text.splitlines():
        line = line.strip()
        if not line.startswith("|") or re.fullmatch(r"\|[\s|:-]+\|", line):
            continue
        # "\|" inside a cell is a literal bar, not a cell boundary.
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip("|"))]
        rows.append((cells[0], cells))
    return rows


def known_tests(root):
    cases = set()
    for path in (root / "tests").rglob("*_test.cpp"):
        text = path.read_text(encoding="utf-8", errors="replace")
        cases |= {f"{suite}.{name}" for suite, name in
                  re.findall(r"^TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", text, re.M)}
    methods, files = set(), set()
    for path in (root / "tests" / "e2e").glob("test_*.py"):
        files.add(path.name)
        methods |= set(re.findall(r"def (test_\w+)\(", path.read_text(encoding="utf-8")))
    return cases, methods, files


def check(root, doc_path):
    problems = []
    doc = doc_path.read_text(encoding="utf-8")
    rows = table_rows(doc)
    headed = {}
    for first, cells in rows:
        for name in re.findall(r"`([^`]+)`", first):
            headed.setdefault(name, []).append(cells)

    def require(name, what):
        if name not in headed:
            problems.append(f"{what} `{name}` heads no table row of {doc_path.name}")
        elif not any(len(cells) >= 4 and all(cells) for cells in headed[name]):
            problems.append(f"the row of {what} `{name}` has an empty cell")

    for name in sorted(seam_names((root / SEAM).read_text(encoding="utf-8"))):
        require(name, f"seam method of {SEAM}")
    for path in linux_files(root):
        require(path, "platform file")

    for path in sorted(set(re.findall(r"`(src/[^`\s]+\.(?:cpp|h|mm))`", doc))):
        if not path.endswith("_mac.mm") and "/mac/" not in path and not (root / path).exists():
            problems.append(f"{doc_path.name} names {path}, which does not exist")

    cases, methods, files = known_tests(root)
    for _, cells in rows:
        proof = cells[-1]
        for suite, name in re.findall(r"\b([A-Z]\w*)\.(\*|[A-Z]\w*)", proof):
            if name == "*":
                if not any(case.startswith(suite + ".") for case in cases):
                    problems.append(f"{doc_path.name} cites the test suite {suite}, which has no test")
            elif f"{suite}.{name}" not in cases:
                problems.append(f"{doc_path.name} cites the test {suite}.{name}, which does not exist")
        for file in re.findall(r"\b(test_\w+\.py)\b", proof):
            if file not in files:
                problems.append(f"{doc_path.name} cites the test file {file}, which does not exist")
        for method in re.findall(r"\b(test_\w+)\b(?!\.py)", proof):
            if method not in methods:
                problems.append(f"{doc_path.name} cites the end-to-end test {method}, which does not exist")
    return problems


def main():
    here = pathlib.Path(__file__).resolve()
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path, default=here.parents[2])
    parser.add_argument("--doc", type=pathlib.Path)
    args = parser.parse_args()
    doc = args.doc or args.root / "docs" / "macos-port.md"
    problems = check(args.root, doc)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{doc.name}: every seam method and platform file is covered, every cited test exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
