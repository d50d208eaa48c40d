#!/usr/bin/env python3
"""Fails when a production file of a deliverable includes upward.

Usage: check_layers.py <source root> <deliverable> <layer> [<layer> ...]
        [--test-only <folder> ...]

The layers are the deliverable's folders from the bottom up; folders that
share a layer are joined by commas and may not include each other. A
production file (anything but *_test.cpp and the test-only folders) may
include its own folder and the layers below it, never a layer above or a
sibling, and never the other deliverables of the repository (host, panel,
signer): what they share sits in common/. Every folder holding sources must
be named, so that a new folder takes its place in the order knowingly. The
graph of the folders is printed, so a failure shows the whole picture.
"""
import os
import re
import sys

DELIVERABLES = ("host", "panel", "signer")
SOURCE_SUFFIXES = (".cpp", ".h", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def parse_arguments(argv):
    if "--test-only" in argv:
        split = argv.index("--test-only")
        argv, test_only = argv[:split], argv[split + 1:]
    else:
        test_only = []
    if len(argv) < 3:
        sys.exit(__doc__)
    root, deliverable, layers = argv[0], argv[1], argv[2:]
    rank = {}
    for position, layer in enumerate(layers):
        for folder in layer.split(","):
            rank[folder] = position
    return root, deliverable, rank, set(test_only)


def production_files(root, deliverable, test_only):
    base = os.path.join(root, deliverable)
    for folder, _, names in os.walk(base):
        relative = os.path.relpath(folder, base)
        top = relative.split(os.sep)[0]
        if relative == "." or top in test_only:
            continue
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES) and not name.endswith("_test.cpp"):
                yield top, os.path.join(folder, name)


def main(argv):
    root, deliverable, rank, test_only = parse_arguments(argv)
    faults = []
    edges = {}
    for folder, path in production_files(root, deliverable, test_only):
        shown = os.path.relpath(path, root)
        if folder not in rank:
            faults.append(f"{shown}: folder {deliverable}/{folder} has no place in the layers")
            continue
        with open(path, encoding="utf-8") as source:
            text = source.read()
        for included in INCLUDE.findall(text):
            parts = included.split("/")
            if parts[0] in DELIVERABLES and parts[0] != deliverable:
                faults.append(f"{shown}: includes {included} of another deliverable")
                continue
            if parts[0] != deliverable or len(parts) < 3 or parts[1] == folder:
                continue
            target = parts[1]
            edges.setdefault(folder, {}).setdefault(target, 0)
            edges[folder][target] += 1
            if target not in rank:
                faults.append(f"{shown}: includes {included} of a folder without a place")
            elif rank[target] >= rank[folder]:
                kind = "a sibling" if rank[target] == rank[folder] else "a layer above"
                faults.append(f"{shown}: includes {included} of {kind}")
    print(f"{deliverable}/ folders, bottom up, and what each includes:")
    for folder in sorted(rank, key=lambda name: (rank[name], name)):
        below = ", ".join(f"{target} {count}" for target, count in sorted(edges.get(folder, {}).items()))
        print(f"  {rank[folder]} {folder}: {below or '-'}")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
