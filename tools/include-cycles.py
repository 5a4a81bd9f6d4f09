#!/usr/bin/env python3
"""Reports include cycles between the files of a source directory.

A file and its header (src/x.cc and src/x.h) are one node: a .cc calls into
what it includes, and is called through its own header, so a cycle between
nodes is a cycle of includes and calls. A header x_impl.h holds the records
that only x's files read, and is part of node x. Only quoted includes of files in the
directory count. Exit status 0 when there is no cycle, 1 with every cycle
written out when there is one, 2 on a usage error.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def node(name):
    stem = os.path.splitext(name)[0]
    return stem[: -len("_impl")] if name.endswith("_impl.h") else stem


def graph(directory):
    files = [f for f in os.listdir(directory) if f.endswith((".h", ".cc"))]
    known = set(files)
    edges = {node(f): set() for f in files}
    for f in files:
        with open(os.path.join(directory, f), encoding="utf-8", errors="replace") as text:
            for included in INCLUDE.findall(text.read()):
                if included in known and node(included) != node(f):
                    edges[node(f)].add(node(included))
    return edges


def cycles(edges):
    """Every elementary cycle found by a depth-first search, each once."""
    found, seen = [], set()
    state = {}  # node -> 1 on the path, 2 done
    path = []

    def visit(n):
        state[n] = 1
        path.append(n)
        for m in sorted(edges.get(n, ())):
            if state.get(m) == 1:
                cycle = path[path.index(m):]
                key = frozenset(cycle)
                if key not in seen:
                    seen.add(key)
                    found.append(cycle + [m])
            elif m not in state:
                visit(m)
        path.pop()
        state[n] = 2

    for n in sorted(edges):
        if n not in state:
            visit(n)
    return found


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: include-cycles.py DIRECTORY", file=sys.stderr)
        return 2
    found = cycles(graph(argv[1]))
    for cycle in found:
        print("include cycle: " + " -> ".join(cycle))
    if not found:
        print("no include cycle between the files of " + argv[1])
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
