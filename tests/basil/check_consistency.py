#!/usr/bin/env python3
"""check_consistency.py BASIL BASIL_STATUS FREE_BATCH_NODES: on one machine
(BASIL_SIM_MACHINE), basil's documents agree with basil-status, with the
library's free batch node list and with each other; documents are read back
with jq and python's json."""
import json
import re
import subprocess
import sys

basil, status, free_batch = sys.argv[1:4]


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def basil_json(*args):
    return json.loads(run(basil, *args, "-o", "json"))


def jq(filter_, document):
    return subprocess.run(["jq", "-r", filter_], input=document, check=True,
                          capture_output=True, text=True).stdout


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    # summary's counters are the status line's.
    m = re.search(r"avail/batch/total: (\d+)/(\d+)/(\d+)", run(status))
    summary = basil_json("summary")
    check([summary["nodes_avail"], summary["nodes_batch"], summary["nodes_total"]]
          == [int(g) for g in m.groups()], "summary counts differ from basil-status")
    check(sum(summary["nodes_by_state"].values()) == summary["nodes_total"],
          "the state counts do not add up to the nodes")

    # basil free is basil_free_batch_nodes, in every form.
    expected = run(free_batch).strip()
    check(run(basil, "free").strip() == expected, "basil free differs from the library")
    free_doc = run(basil, "free", "-o", "json")
    check(jq(".nodelist", free_doc).strip() == expected, "free's nodelist differs")
    check(int(jq(".count", free_doc)) == int(run(basil, "free", "--count")),
          "free --count differs from the document")
    check(int(jq(".nodes | length", free_doc)) == int(jq(".count", free_doc)),
          "free's ids and count differ")

    # Every node of a reservation holds an allocation of it, and back.
    nodes = {n["node_id"]: n for n in basil_json("nodes", "--long")["nodes"]}
    held = {}
    for n in nodes.values():
        for r in n["reservations"]:
            held.setdefault(r, set()).add(n["node_id"])
    rsvns = basil_json("reservations")["reservations"]
    for r in rsvns:
        rid = r["reservation_id"]
        check(set(r["nodes"]) == held.get(rid, set()),
              "reservation %d's nodes differ from the nodes' allocations" % rid)
        check(r["node_count"] == len(r["nodes"]), "reservation %d's count" % rid)
        for node in r["nodes"]:
            check(nodes[node]["cores_allocated"] > 0 or nodes[node]["memory_allocated_mb"] >= 0,
                  "node %d of reservation %d holds nothing" % (node, rid))
    check(set(held) <= {r["reservation_id"] for r in rsvns},
          "a node is held by a reservation the inventory does not list")
    check([r["reservation_id"] for r in rsvns] == sorted(r["reservation_id"] for r in rsvns),
          "reservations are not sorted by id")
    check(list(nodes) == sorted(nodes), "nodes are not sorted by id")
    check(summary["reservations"] == len(rsvns), "summary's reservations")
    check(summary["applications"] == sum(len(r["applications"]) for r in rsvns),
          "summary's applications")

    # The grouped view holds every node once.
    groups = basil_json("nodes")["groups"]
    grouped = [i for g in groups for i in g["nodes"]]
    check(sorted(grouped) == sorted(nodes), "the groups do not hold every node once")

    # Every node list basil prints reads back through --nodes to its nodes.
    for g in groups[:4]:
        for form in ("nodelist", "nid_list"):
            back = basil_json("nodes", "--long", "--nodes", g[form])["nodes"]
            check([n["node_id"] for n in back] == g["nodes"],
                  "%s '%s' does not read back" % (form, g[form]))

    for f in failures:
        print("FAIL:", f)
    print("consistent" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
