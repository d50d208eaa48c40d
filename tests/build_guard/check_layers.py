#!/usr/bin/env python3
"""Fails when a production file of a deliverable includes upward.

Usage: check_layers.py <source root> <deliverable> <layer> [<layer> ...]
        [--test-only <folder> ...] [--pending <file>] [--graph]

The layers are the deliverable's folders from the bottom up; folders that
share a layer are joined by commas and may not include each other. The files
at the top of the deliverable itself form the folder "." when a layer names
it, and are left out otherwise. A production file (anything but *_test.cpp
and the test-only folders) may include its own folder and the layers below
it, never a layer above or a sibling, and never the other deliverables of the
repository (host, panel, signer, the Kamvo module, the stand-ins): what they
share sits in common/ (the APIs of the outside products too, which the
stand-ins implement and the library calls), and where two meet through an
interface of their own (the module's PKCS#11 header), that header alone may
be included across. Every folder holding sources must be named, so that a new
folder takes its place in the order knowingly. The graph of the folders is
printed, so a failure shows the whole picture.

An include still waiting to be turned around may be listed in the pending
file as "file -> header" (paths from the source root; '#' starts a comment).
A listed include does not fail the check, but a listed line that no longer
occurs does, so the list only shrinks. With --graph, every include between
two folders is also printed as "folder -> folder: count", followed by a cycle
in that graph if there is one.

Usage: check_layers.py <source root> --unseen <folder> --by <folder> [...]

Fails when any source file under the --by folders, tests included, includes
a file under the --unseen folder, named from the source root or from the
including file's own folder. The stand-ins are one implementation of an
outside product's API: the library and its tests see the API header in
common/vendor-api/, never the stand-in behind it.
"""
import argparse
import os
import re
import sys

DELIVERABLES = ("host", "panel", "signer", "pkcs11-module", "standins")
# The headers through which one deliverable meets another: the Kamvo module's
# PKCS#11 extensions, which the token layer reads as a vendor's.
INTERFACES = ("pkcs11-module/kamvo_pkcs11.h",)
SOURCE_SUFFIXES = (".cpp", ".h", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s+["<]([^">]+)[">]', re.MULTILINE)
TOP_FOLDER = "."


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root")
    parser.add_argument("deliverable")
    parser.add_argument("layers", nargs="+")
    parser.add_argument("--test-only", nargs="+", default=[])
    parser.add_argument("--pending")
    parser.add_argument("--graph", action="store_true")
    arguments = parser.parse_args(argv)
    arguments.rank = {}
    for position, layer in enumerate(arguments.layers):
        for folder in layer.split(","):
            arguments.rank[folder] = position
    return arguments


def read_pending(path):
    if not path:
        return set()
    with open(path, encoding="utf-8") as listing:
        lines = (line.split("#", 1)[0].strip() for line in listing)
        return {line for line in lines if line}


def production_files(root, deliverable, test_only, rank):
    base = os.path.join(root, deliverable)
    for folder, _, names in os.walk(base):
        relative = os.path.relpath(folder, base)
        top = relative.split(os.sep)[0]
        if top in test_only or (top == TOP_FOLDER and TOP_FOLDER not in rank):
            continue
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES) and not name.endswith("_test.cpp"):
                yield top, os.path.join(folder, name)


def included_folder(parts):
    """The deliverable's folder an include names ("." for its top files)."""
    return parts[1] if len(parts) >= 3 else TOP_FOLDER


def find_cycle(edges):
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for target in sorted(edges.get(node, ())):
            if state.get(target) == "open":
                return trail[trail.index(target):] + [target]
            if target not in state:
                cycle = visit(target, trail + [target])
                if cycle:
                    return cycle
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            cycle = visit(node, [node])
            if cycle:
                return cycle
    return None


def print_graph(deliverable, rank, edges, full):
    print(f"{deliverable}/ folders, bottom up, and what each includes:")
    for folder in sorted(rank, key=lambda name: (rank[name], name)):
        below = ", ".join(f"{target} {count}" for target, count in sorted(edges.get(folder, {}).items()))
        print(f"  {rank[folder]} {folder}: {below or '-'}")
    if full:
        for source in sorted(edges):
            for target, count in sorted(edges[source].items()):
                print(f"{source} -> {target}: {count}")
        cycle = find_cycle(edges)
        print("cycle: " + " -> ".join(cycle) if cycle else "no cycle")


def source_files(root, folder):
    for directory, _, names in os.walk(os.path.join(root, folder)):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def check_unseen(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--unseen", required=True)
    parser.add_argument("--by", nargs="+", required=True)
    arguments = parser.parse_args(argv)
    root = os.path.realpath(arguments.root)
    hidden = os.path.join(root, arguments.unseen)
    faults = []
    for folder in arguments.by:
        for path in source_files(root, folder):
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for included in ANY_INCLUDE.findall(text):
                candidates = (os.path.join(root, included),
                              os.path.join(os.path.dirname(path), included))
                if any(os.path.commonpath([os.path.normpath(candidate), hidden]) == hidden
                       for candidate in candidates):
                    shown = os.path.relpath(path, root)
                    faults.append(f"{shown}: includes {included} of {arguments.unseen}/")
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{len(faults)} includes of {arguments.unseen}/ from {', '.join(arguments.by)}")
    return 1 if faults else 0


def main(argv):
    if "--unseen" in argv:
        return check_unseen(argv)
    arguments = parse_arguments(argv)
    root, deliverable, rank = arguments.root, arguments.deliverable, arguments.rank
    pending = read_pending(arguments.pending)
    seen_pending = set()
    faults = []
    edges = {}

    def include_fault(shown, included, why):
        edge = f"{shown} -> {included}"
        if edge in pending:
            seen_pending.add(edge)
        else:
            faults.append(f"{shown}: includes {included} of {why}")

    for folder, path in production_files(root, deliverable, arguments.test_only, rank):
        shown = os.path.relpath(path, root)
        if folder not in rank:
            faults.append(f"{shown}: folder {deliverable}/{folder} has no place in the layers")
            continue
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
        for included in INCLUDE.findall(text):
            parts = included.split("/")
            if parts[0] in DELIVERABLES and parts[0] != deliverable:
                if included not in INTERFACES:
                    include_fault(shown, included, "another deliverable")
                continue
            if parts[0] != deliverable:
                continue
            target = included_folder(parts)
            if target == folder or (target == TOP_FOLDER and TOP_FOLDER not in rank):
                continue
            edges.setdefault(folder, {}).setdefault(target, 0)
            edges[folder][target] += 1
            if target not in rank:
                include_fault(shown, included, "a folder without a place")
            elif rank[target] >= rank[folder]:
                include_fault(shown, included, "a sibling" if rank[target] == rank[folder] else "a layer above")

    print_graph(deliverable, rank, edges, arguments.graph)
    for fault in faults:
        print(fault, file=sys.stderr)
    for edge in sorted(pending - seen_pending):
        print(f"{edge}: pending include no longer there, take it off {arguments.pending}", file=sys.stderr)
    return 1 if faults or pending - seen_pending else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
