#!/usr/bin/env python3
"""Reports include and call cycles between the files of a source directory.

include-cycles.py DIRECTORY [LIBRARY...]

Include cycles: a header that reaches itself through the quoted includes of
the headers it includes (#pragma once hides such a cycle from the compiler,
not from the reader).

Call cycles, when static libraries built from the directory are given: a
source file that reaches itself through the functions it calls. A.cc calls
B.cc when A's object needs a symbol that B's object defines (nm's strong
definitions: inline functions and templates, which every user holds, do not
count).

Exit status 0 when there is no cycle, 1 with every cycle written out when
there is one, 2 on a usage error.
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
STRONG = set("TDBRG")  # text, data, bss, read-only data, small data


def header_graph(directory):
    headers = [f for f in os.listdir(directory) if f.endswith(".h")]
    known = set(headers)
    edges = {}
    for h in headers:
        with open(os.path.join(directory, h), encoding="utf-8", errors="replace") as text:
            edges[h] = {i for i in INCLUDE.findall(text.read()) if i in known and i != h}
    return edges


def call_graph(libraries):
    """Edges between the objects of the libraries: who needs whose symbols."""
    defined, needed = {}, {}
    for lib in libraries:
        out = subprocess.run(["nm", "-A", lib], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            # lib.a:member.o:<address> <type> <symbol>, the address blank for U
            head, _, rest = line.partition(".o:")
            member = os.path.basename(head.split(":")[-1])
            fields = rest.split()
            if len(fields) == 3 and fields[1] in STRONG:
                defined.setdefault(fields[2], member)
            elif len(fields) == 2 and fields[0] == "U":
                needed.setdefault(member, set()).add(fields[1])
            needed.setdefault(member, set())
    edges = {}
    for member, symbols in needed.items():
        edges[member] = {defined[s] for s in symbols if s in defined and defined[s] != member}
    return edges


def cycles(edges):
    """Every cycle a depth-first search closes, each set of nodes once."""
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
    if len(argv) < 2 or not os.path.isdir(argv[1]):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    found = [("include", c) for c in cycles(header_graph(argv[1]))]
    if len(argv) > 2:
        found += [("call", c) for c in cycles(call_graph(argv[2:]))]
    for kind, cycle in found:
        print(kind + " cycle: " + " -> ".join(cycle))
    if not found:
        print("no include or call cycle between the files of " + argv[1])
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
