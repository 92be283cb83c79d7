#!/usr/bin/env python3
"""Checks that the library's modules depend on one another in one direction.

    check_layering.py [--order A,B,...] SOURCE_DIR ARCHIVE...

A module is a folder of the library (common, nodespec, parser, exchange,
inventory, tool).  Module A uses module B at include level when a file of A
includes a file of B, and at link level when an object file of A (a member
of one of the ARCHIVEs, read with nm) refers to a symbol that an object file
of B defines; weak definitions (inline functions, templates) count at
include level only, since every user holds a copy.  The check prints both
graphs, every cycle, and every use that goes against the order below, and
fails on any of them.
"""
import os
import re
import subprocess
import sys

# Each module may use only those before it in this order: the node lists
# and the parser build on the shared services; the exchange runs the client
# and feeds its response to the parser; the inventory fetch and the
# reservation lookups run exchanges; the tool uses them all.
ORDER = ["common", "nodespec", "parser", "exchange", "inventory", "tool"]
STRONG = set("TDBRGSiu")


def module_of(path, source):
    rel = os.path.relpath(path, source)
    top = rel.split(os.sep, 1)[0]
    return top if top in ORDER else None


def module_files(source, module, suffixes):
    for folder, _, names in sorted(os.walk(os.path.join(source, module))):
        for name in sorted(names):
            if name.endswith(suffixes):
                yield folder, name


def include_uses(source):
    uses = {}
    pattern = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for module in ORDER:
        for folder, name in module_files(source, module, (".cpp", ".h", ".c")):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = pattern.match(line)
                    if not m:
                        continue
                    for base in (folder, source, os.path.join(source, "include")):
                        target = os.path.normpath(os.path.join(base, m.group(1)))
                        if os.path.exists(target):
                            break
                    else:
                        continue
                    other = module_of(target, source)
                    if other and other != module:
                        where = "%s:%d" % (os.path.relpath(path, source), number)
                        uses.setdefault((module, other), []).append(where + " " + m.group(1))
    return uses


def source_modules(source):
    """The module of each source file name; a name in two modules is an error."""
    owner = {}
    for module in ORDER:
        for _, name in module_files(source, module, (".cpp", ".c")):
            if name in owner:
                sys.exit("check_layering: %s is in %s and %s" % (name, owner[name], module))
            owner[name] = module
    return owner


def link_uses(source, archives):
    owner = source_modules(source)
    defined, wanted = {}, []
    for archive in archives:
        out = subprocess.run(["nm", "-A", archive], check=True, capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            m = re.match(r"^[^:]+:([^:]+\.o):\s*(?:[0-9a-f]+)?\s+(\S)\s+(\S+)$", line)
            if not m:
                continue
            member, kind, symbol = m.groups()
            module = owner.get(re.sub(r"\.o$", "", member))
            if module is None:
                continue
            if kind == "U":
                wanted.append((module, symbol, member))
            elif kind in STRONG:
                defined[symbol] = module
    uses = {}
    for module, symbol, member in wanted:
        other = defined.get(symbol)
        if other and other != module:
            uses.setdefault((module, other), []).append(member + " " + symbol)
    return uses


def cycles(uses):
    """Every module that lies on a cycle, as strongly connected components."""
    graph = {m: set() for m in ORDER}
    for a, b in uses:
        graph[a].add(b)
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part, key=ORDER.index))

    for v in ORDER:
        if v not in index:
            visit(v)
    return found


def report(level, uses):
    faults = 0
    print("%s level:" % level)
    for (a, b), why in sorted(uses.items()):
        against = ORDER.index(b) > ORDER.index(a)
        faults += against
        print("  %-9s -> %-9s %s(%s)" % (a, b, "AGAINST THE ORDER " if against else "",
                                         why[0] + (", ..." if len(why) > 1 else "")))
    for part in cycles(uses):
        faults += 1
        print("  cycle among: " + ", ".join(part))
    return faults


def main():
    args = sys.argv[1:]
    if len(args) > 1 and args[0] == "--order":
        ORDER[:] = args[1].split(",")
        args = args[2:]
    if len(args) < 2:
        sys.exit("usage: check_layering.py [--order A,B,...] SOURCE_DIR ARCHIVE...")
    source = args[0]
    faults = report("include", include_uses(source))
    faults += report("link", link_uses(source, args[1:]))
    print("order: " + " <- ".join(ORDER))
    if faults:
        print("layering: %d fault(s)" % faults)
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
