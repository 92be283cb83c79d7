#!/usr/bin/env python3
"""check_map.py BASIL SCHEMA: basil map against the other subcommands on the
machine BASIL_SIM_MACHINE names: the legend's counts equal basil summary's,
each reservation's letter covers exactly its nodes that basil nodes -l
--reservation lists (those UP and held by it alone; the others show their
state's mark), each node has one place, at the place its name gives, and
the text map shows the same marks as the JSON document, which its schema
accepts.  Prints "map agrees" or what differs."""
import json
import os
import re
import subprocess
import sys

import jsonschema

BASIL = sys.argv[1]
STATE_MARKS = {"DOWN": "#", "UNAVAILABLE": "!", "ROUTING": "~", "SUSPECT": "?",
               "ADMIN": "%", "UNKNOWN": "^"}
problems = []


def run(*args):
    env = dict(os.environ, TZ="UTC", COLUMNS="120")
    r = subprocess.run([BASIL] + list(args), capture_output=True, text=True, env=env,
                       timeout=120)
    if r.returncode != 0:
        sys.exit("basil %s: status %d: %s" % (" ".join(args), r.returncode, r.stderr))
    return r.stdout


def check(ok, what):
    if not ok:
        problems.append(what)


def placed_cells(doc):
    """node id -> (mark, place name or None) over the cabinets and rows."""
    cells = {}
    for cab in doc["cabinets"]:
        for ch in cab["chassis"]:
            for slot in ch["slots"]:
                for n, (node, mark) in enumerate(zip(slot["node_ids"], slot["cells"])):
                    if node is None:
                        check(mark == " ", "a gap in %s shows %r" % (cab["name"], mark))
                        continue
                    name = "%sc%ds%dn%d" % (cab["name"], ch["chassis"], slot["slot"], n)
                    check(node not in cells, "node %d placed twice" % node)
                    cells[node] = (mark, name)
    for row in doc["rows"]:
        for i, (node, mark) in enumerate(zip(row["node_ids"], row["cells"])):
            if node is not None:
                check(node == row["first_id"] + i, "node %d out of its row" % node)
                check(node not in cells, "node %d placed twice" % node)
                cells[node] = (mark, None)
    return cells


def check_places(cells, nodes):
    check(set(cells) == set(nodes), "the map's nodes differ from nodes -l's")
    for node_id, (mark, place) in cells.items():
        name = nodes[node_id]["name"]
        if place is not None:
            check(name == place, "node %d (%s) drawn at %s" % (node_id, name, place))
        else:
            check(not re.fullmatch(r"c\d+-\d+c\d+s\d+n\d+", name),
                  "node %d (%s) laid out by id" % (node_id, name))


def check_counts(doc, cells, nodes):
    summary = json.loads(run("summary", "-o", "json"))
    legend = {e["mark"]: e for e in doc["legend"]}
    shown = {}
    for mark, _ in cells.values():
        shown[mark] = shown.get(mark, 0) + 1
    check({m: e["count"] for m, e in legend.items()} == shown,
          "legend counts %s, cells %s" % ({m: e["count"] for m, e in legend.items()}, shown))
    for state, mark in STATE_MARKS.items():
        want = summary["nodes_by_state"][state.lower()]
        if state == "UNKNOWN":
            want += summary["nodes_by_state"]["undefined"]
        check(legend.get(mark, {"count": 0})["count"] == want,
              "%s: legend %s, summary %d" % (state, legend.get(mark), want))
    up = sum(n for m, n in shown.items() if m not in STATE_MARKS.values())
    check(up == summary["nodes_by_state"]["up"], "UP: map %d, summary %d"
          % (up, summary["nodes_by_state"]["up"]))
    free = json.loads(run("nodes", "-l", "--free", "-o", "json"))["nodes"]
    check(shown.get("-", 0) == len(free), "free: map %d, nodes --free %d"
          % (shown.get("-", 0), len(free)))
    interactive = [n for n in nodes.values() if n["role"] == "INTERACTIVE" and
                   n["state"] == "UP" and not n["reservations"] and not n["cores_allocated"]]
    check(shown.get(":", 0) == len(interactive), "interactive: map %d, nodes %d"
          % (shown.get(":", 0), len(interactive)))


def check_reservations(doc, cells):
    for e in doc["legend"]:
        if e["kind"] != "reservation":
            continue
        rid = e["reservation"]["id"]
        held = json.loads(run("nodes", "-l", "--reservation", str(rid), "-o", "json"))["nodes"]
        alone = {n["node_id"] for n in held if n["state"] == "UP" and n["reservations"] == [rid]}
        lettered = {i for i, (m, _) in cells.items() if m == e["mark"]}
        check(lettered == alone, "reservation %d: letter %s on %s, nodes -l %s"
              % (rid, e["mark"], sorted(lettered), sorted(alone)))
        check(e["reservation"]["node_count"] == len(held), "reservation %d counts %d, has %d"
              % (rid, e["reservation"]["node_count"], len(held)))
        for n in held:
            if n["node_id"] not in alone:
                check(cells[n["node_id"]][0] in set(STATE_MARKS.values()) | {"&", "@"},
                      "node %d of %d shows %r" % (n["node_id"], rid, cells[n["node_id"]][0]))


def check_text(doc, cells):
    """The marks of the text map, counted, equal the document's."""
    text = run("map", "--color=never", "--row-width", str(doc["row_width"]))
    drawing, _, legend = text.rpartition("\n\n")
    marks = "".join(l[2] for l in legend.splitlines() if l.startswith("  "))
    check(marks == "".join(e["mark"] for e in doc["legend"]), "text legend %r" % marks)
    drawn = {}
    for line in drawing.splitlines():
        cells_part = re.match(r"^(c\d+n\d+|\s*\d+)  (.*)$", line)
        if not cells_part:
            continue  # a band's cabinet names, "by node id:", a blank line
        for ch in cells_part.group(2).replace(" ", ""):
            drawn[ch] = drawn.get(ch, 0) + 1
    shown = {}
    for mark, _ in cells.values():
        shown[mark] = shown.get(mark, 0) + 1
    check(drawn == shown, "text map marks %s, document %s" % (drawn, shown))


def main():
    doc = json.loads(run("map", "-o", "json"))
    with open(sys.argv[2]) as f:
        jsonschema.validate(doc, json.load(f))
    nodes = {n["node_id"]: n for n in json.loads(run("nodes", "-l", "-o", "json"))["nodes"]}
    cells = placed_cells(doc)
    check_places(cells, nodes)
    check_counts(doc, cells, nodes)
    check_reservations(doc, cells)
    check_text(doc, cells)
    print("\n".join(problems) if problems else "map agrees")


if __name__ == "__main__":
    main()
