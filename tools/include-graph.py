#!/usr/bin/env python3
"""Prints the include graph of app/ and its cycles.

Reads the `#include "app/..."` lines of app/*.cpp and app/*.h, folds each X.h/X.cpp pair
into one node X, prints one edge a line ("A -> B"), then every strongly connected component
of more than one node (a cycle). Exits 1 when app/ has a cycle, 0 otherwise.

Usage: tools/include-graph.py [REPO_ROOT]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"app/([^"/]+)\.(?:h|cpp)"')


def read_graph(app_dir):
    edges = {}
    for path in sorted(app_dir.glob("*.cpp")) + sorted(app_dir.glob("*.h")):
        node = path.stem
        targets = edges.setdefault(node, set())
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            match = INCLUDE.match(line)
            if match and match.group(1) != node:
                targets.add(match.group(1))
    for targets in list(edges.values()):
        for target in targets:
            edges.setdefault(target, set())
    return edges


def components(edges):
    """Tarjan's algorithm, iterative so that deep graphs do not hit the recursion limit."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                result.append(sorted(members))
    return result


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    edges = read_graph(root / "app")
    count = 0
    for node in sorted(edges):
        for target in sorted(edges[node]):
            print(f"{node} -> {target}")
            count += 1
    cycles = sorted(c for c in components(edges) if len(c) > 1)
    print(f"{len(edges)} modules, {count} edges, {len(cycles)} cycles")
    for members in cycles:
        print("cycle: " + " ".join(members))
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main())
