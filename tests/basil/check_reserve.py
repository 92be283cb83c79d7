#!/usr/bin/env python3
"""check_reserve.py BASIL MACHINE: the reservation path by hand against
basil-sim with a fresh state: reserve, see it in the inventory, confirm,
release, and the refusals on the way (status 1, ALPS's message)."""
import csv
import io
import json
import os
import subprocess
import sys
import tempfile

basil, machine = sys.argv[1:3]
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "../../basil/schemas/reservation-result.schema.json")


def main():
    import jsonschema
    with open(SCHEMA) as f:
        schema = json.load(f)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, TZ="UTC", BASIL_SIM_MACHINE=machine,
                   BASIL_SIM_STATE=os.path.join(d, "state.db"))

        def run(*args):
            return subprocess.run([basil] + list(args), capture_output=True, text=True,
                                  env=env)

        p = run("reserve", "--user", "alice", "--batch-id", "77.sdb", "--width", "32",
                "--nppn", "16", "-o", "json")
        check(p.returncode == 0, "reserve failed: " + p.stderr)
        made = json.loads(p.stdout)
        jsonschema.validate(made, schema)
        rid = made["reservation_id"]
        check(made["result"] == "reserved" and made["node_count"] == 2, "reserve: %s" % made)

        # The inventory shows it, on the nodes RESERVE named.
        listed = json.loads(run("reservations", "--id", str(rid), "-o", "json").stdout)
        r = listed["reservations"][0] if listed["reservations"] else {}
        check(r.get("user") == "alice" and r.get("batch_id") == "77.sdb",
              "the new reservation is not listed: %s" % listed)
        check(r.get("nodes") == made["nodes"], "listed nodes differ from RESERVE's")

        # Labels and node lists reach the request: nid form, a HARD label.
        p = run("reserve", "--user", "bob", "--width", "16", "--nppn", "16",
                "--label", "bigmem:hard:attract", "--nodes", "nid000[10-14]")
        check(p.returncode == 0 and p.stdout.endswith(", nodes 14\n"),
              "reserve with label and nodes: %r %r" % (p.stdout, p.stderr))

        p = run("confirm", "--id", str(rid), "--pagg", "4242")
        check(p.returncode == 0 and p.stdout == "reservation %d confirmed\n" % rid,
              "confirm: %r %r" % (p.stdout, p.stderr))
        p = run("confirm", "--id", str(rid), "--pagg", "4242")
        check(p.returncode == 1 and "already confirmed" in p.stderr and p.stdout == "",
              "a second confirm: %r" % p.stderr)

        # --from names an INVENTORY to read: with release it is refused
        # before anything is asked, and the reservation stays.
        inventory = os.path.join(d, "inventory.xml")
        with open(inventory, "w") as f:
            f.write("<BasilResponse/>")
        p = run("--from", inventory, "release", "--id", str(rid))
        check(p.returncode == 2 and "--from reads an INVENTORY" in p.stderr,
              "release with --from: %d %r" % (p.returncode, p.stderr))
        listed = json.loads(run("reservations", "--id", str(rid), "-o", "json").stdout)
        check(len(listed["reservations"]) == 1, "release with --from released")

        p = run("release", "--id", str(rid), "-o", "csv", "--no-header")
        check(p.returncode == 0 and p.stdout == "%d,released,0,,\n" % rid,
              "release: %r %r" % (p.stdout, p.stderr))

        # An empty node list in JSON is as basil(1) says: [] and "" twice.
        p = run("reserve", "--user", "dave", "--width", "2", "--nppn", "1", "-o", "csv",
                "--no-header")
        other = int(p.stdout.split(",")[0]) if p.returncode == 0 else 0
        p = run("release", "--id", str(other), "-o", "json")
        doc = json.loads(p.stdout) if p.returncode == 0 else {}
        check(doc.get("result") == "released" and doc.get("node_count") == 0 and
              doc.get("nodes") == [] and doc.get("nodelist") == "" and
              doc.get("nid_list") == "", "release as JSON: %r %r" % (p.stdout, p.stderr))

        # A node list of several ranges is one quoted CSV field.
        p = run("reserve", "--user", "carol", "--width", "32", "--nppn", "16",
                "--nodes", "6,8", "-o", "csv")
        rows = list(csv.reader(io.StringIO(p.stdout)))
        check(p.returncode == 0 and len(rows) == 2 and
              rows[0] == ["reservation_id", "result", "node_count", "nodelist", "nid_list"] and
              rows[1][1:] == ["reserved", "2", "6,8", "nid0000[6,8]"],
              "reserve as CSV: %r %r" % (p.stdout, p.stderr))
        p = run("reservations", "--id", str(rid), "-o", "json")
        check(p.returncode == 1 and p.stdout == "" and
              p.stderr == "basil: no reservation %d in the inventory\n" % rid,
              "a released reservation is still listed: %r %r" % (p.stdout, p.stderr))

        p = run("release", "--id", "9999")
        check(p.returncode == 1 and p.stderr.endswith(
            "basil: RELEASE of reservation 9999 failed\n"), "release of nothing: %r" % p.stderr)
        p = run("reserve", "--width", "100000")
        check(p.returncode == 1 and "insufficient resources" in p.stderr,
              "an oversized reserve: %r" % p.stderr)

        # Bad values are usage errors before anything is asked.
        for args, what in [(["reserve", "--label", "x:medium"], "bad label"),
                           (["reserve", "--arch", "ARM"], "bad architecture"),
                           (["reserve", "--nodes", "1-x"], "bad node list"),
                           (["reserve", "--memory", "5", "--memory-type", "FAST"],
                            "bad memory type"),
                           (["reserve", "--width", "0"], "--width"),
                           (["reserve", "--user", "u" * 33], "longer than 32")]:
            p = run(*args)
            check(p.returncode == 2 and what in p.stderr and p.stderr.count("\n") == 1
                  and p.stderr.endswith("; see 'basil --help'\n"),
                  "%s: %d %r" % (args, p.returncode, p.stderr))

    for f in failures:
        print("FAIL:", f)
    print("reservations work" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
