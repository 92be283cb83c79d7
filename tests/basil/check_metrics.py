#!/usr/bin/env python3
"""check_metrics.py BASIL MACHINE: basil metrics read by python3-prometheus-
client's text parser agrees with basil's other documents; a machine that
cannot be asked gives basil_up 0 and status 1; --output replaces its file in
one step and leaves nothing else behind."""
import json
import os
import subprocess
import sys
import tempfile

from prometheus_client.parser import text_string_to_metric_families

basil, machine = sys.argv[1:3]
env = dict(os.environ, BASIL_SIM_MACHINE=machine, TZ="UTC")
failing = dict(env, BASIL_SIM_FAIL="SYSTEM:PERMANENT:down for maintenance",
               BASIL_SIM_FAIL_METHOD="INVENTORY")


def run(args, environment=env):
    return subprocess.run([basil] + args, capture_output=True, text=True, env=environment)


def samples(text):
    """{(name, labels as a sorted tuple): value} of every sample."""
    found = {}
    for family in text_string_to_metric_families(text):
        if family.type != "gauge":
            raise ValueError("%s is a %s" % (family.name, family.type))
        for s in family.samples:
            found[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return found


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    p = run(["metrics"])
    check(p.returncode == 0 and p.stderr == "", "metrics failed: " + p.stderr)
    m = samples(p.stdout)
    summary = json.loads(run(["summary", "-o", "json"]).stdout)
    nodes = json.loads(run(["nodes", "-l", "-o", "json"]).stdout)["nodes"]
    check(m[("basil_up", ())] == 1, "basil_up is not 1")
    check(m[("basil_nodes", ())] == summary["nodes_total"], "basil_nodes")
    check(m[("basil_nodes_available", ())] == summary["nodes_avail"], "available")
    check(m[("basil_nodes_batch", ())] == summary["nodes_batch"], "batch")
    for state, count in summary["nodes_by_state"].items():
        check(m[("basil_nodes_by_state", (("state", state.upper()),))] == count, state)
    for role, count in summary["nodes_by_role"].items():
        check(m[("basil_nodes_by_role", (("role", role.upper()),))] == count, role)
    check(m[("basil_cores", ())] == sum(n["cores"] for n in nodes), "cores")
    check(m[("basil_cores_allocated", ())] == sum(n["cores_allocated"] for n in nodes),
          "cores allocated")
    check(m[("basil_memory_bytes", ())] // 2**20 >= sum(n["memory_mb"] for n in nodes),
          "memory")
    check(m[("basil_reservations", ())] == summary["reservations"], "reservations")
    check(m[("basil_applications", ())] == summary["applications"], "applications")
    check(m[("basil_inventory_timestamp_seconds", ())] == summary["timestamp_epoch"],
          "inventory time")
    check(m[("basil_exchange_duration_seconds", ())] > 0, "duration")
    check(m[("basil_info", (("mpp_host", summary["mpp_host"]), ("protocol", "3.1")))] == 1,
          "basil_info")

    # The machine cannot be asked: basil_up 0, the error on stderr, status 1.
    p = run(["metrics"], failing)
    down = samples(p.stdout)
    check(p.returncode == 1, "a failed fetch gave status %d" % p.returncode)
    check(down.get(("basil_up", ())) == 0, "a failed fetch did not give basil_up 0")
    check("down for maintenance" in p.stderr, "the error is not on stderr")
    check(("basil_nodes", ()) not in down, "a failed fetch still gave node counts")

    # --output: the file is replaced whole, nothing else is left beside it.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "basil.prom")
        with open(path, "w") as f:
            f.write("old\n")
        p = run(["metrics", "--output", path])
        check(p.returncode == 0 and p.stdout == "", "--output wrote to stdout or failed")
        with open(path) as f:
            check(samples(f.read())[("basil_up", ())] == 1, "--output file")
        check(os.listdir(d) == ["basil.prom"], "files left: %s" % os.listdir(d))
        check(oct(os.stat(path).st_mode & 0o777) == "0o644", "the file is not 0644")
        p = run(["metrics", "--output", path], failing)
        with open(path) as f:
            check(p.returncode == 1 and samples(f.read())[("basil_up", ())] == 0,
                  "--output of a failed fetch")
        p = run(["metrics", "--output", os.path.join(d, "missing", "x.prom")])
        check(p.returncode == 1 and "can not create" in p.stderr, "--output to no folder")

    for f in failures:
        print("FAIL:", f)
    print("metrics agree" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
