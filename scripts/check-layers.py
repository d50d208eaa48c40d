#!/usr/bin/env python3
"""Checks that includes between the folders of a library run downward only.

Usage: check-layers.py ROOT LAYERS [--pending FILE] [--graph]

ROOT is a folder of the repository (e.g. signer); LAYERS names its subfolders
bottom up, one level per ';', folders side by side on one level separated by
','. A production file (not *_test.cpp) may include headers of its own folder
and of lower levels only; folders on no level (test-only folders) may include
anything and nothing includes them. An include still waiting to be turned
around is listed in the pending file as "file -> header" (paths from the top
of the repository); the check fails on any other upward include, and on a
pending line that no longer occurs, so the list only shrinks.
With --graph, prints the folder-level include graph (row includes column so
many times) and any cycle in it.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def production_files(top, root):
    for folder in sorted(os.listdir(os.path.join(top, root))):
        path = os.path.join(top, root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if name.endswith(('.h', '.cpp')) and not name.endswith('_test.cpp'):
                yield folder, f"{root}/{folder}/{name}"


def includes(top, root, file):
    prefix = root + '/'
    with open(os.path.join(top, file), encoding='utf-8', errors='replace') as text:
        for line in text:
            match = INCLUDE.match(line)
            if match and match.group(1).startswith(prefix):
                parts = match.group(1)[len(prefix):].split('/')
                if len(parts) == 2:
                    yield parts[0], match.group(1)


def find_cycle(graph):
    state = {}

    def visit(node, trail):
        state[node] = 'open'
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 'open':
                return trail[trail.index(nxt):] + [nxt] if nxt in trail else [node, nxt]
            if nxt not in state:
                cycle = visit(nxt, trail + [nxt])
                if cycle:
                    return cycle
        state[node] = 'done'
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node, [node])
            if cycle:
                return cycle
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('root')
    parser.add_argument('layers')
    parser.add_argument('--pending')
    parser.add_argument('--graph', action='store_true')
    parser.add_argument('--top', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()

    level = {}
    for number, names in enumerate(args.layers.split(';')):
        for name in names.split(','):
            level[name.strip()] = number

    pending = set()
    if args.pending:
        with open(args.pending, encoding='utf-8') as text:
            pending = {line.strip() for line in text if line.strip() and not line.startswith('#')}

    counts = {}
    upward = []
    seen_pending = set()
    for folder, file in production_files(args.top, args.root):
        for target, header in includes(args.top, args.root, file):
            if target == folder:
                continue
            counts[(folder, target)] = counts.get((folder, target), 0) + 1
            if folder not in level:
                continue
            if target not in level or level[target] >= level[folder]:
                edge = f"{file} -> {header}"
                if edge in pending:
                    seen_pending.add(edge)
                else:
                    upward.append(edge)

    if args.graph:
        for (source, target), count in sorted(counts.items()):
            print(f"{source} -> {target}: {count}")
        graph = {}
        for source, target in counts:
            graph.setdefault(source, set()).add(target)
        cycle = find_cycle(graph)
        print('cycle: ' + ' -> '.join(cycle) if cycle else 'no cycle')

    failed = False
    for edge in upward:
        print(f"upward include: {edge}", file=sys.stderr)
        failed = True
    for edge in sorted(pending - seen_pending):
        print(f"pending include no longer there (take it off the list): {edge}", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
