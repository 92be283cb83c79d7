#!/usr/bin/env python3
"""check_watch.py BASIL SIM SCHEMAS MACHINE CHANGED: --watch off a terminal.
Each snapshot is written whole, snapshots split by a form feed line; with
-o json each is one line that its schema accepts; diff --now --watch prints
exactly the events between snapshots, one JSON object a line.  The client
is basil-sim behind a wrapper that answers from CHANGED from the third
run on (the first is the ENGINE query, asked once).  Prints "watch agrees"."""
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

BASIL, SIM, SCHEMAS, MACHINE, CHANGED = sys.argv[1:6]
problems = []


def check(ok, what):
    if not ok:
        problems.append(what)


def schema(name):
    with open(os.path.join(SCHEMAS, name)) as f:
        return json.load(f)


def run(d, *args, client=None):
    env = dict(os.environ, TZ="UTC", COLUMNS="100", BASIL_SIM_MACHINE=MACHINE)
    cmd = [BASIL] + (["--client", client] if client else []) + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=60, cwd=d)


def main():
    with tempfile.TemporaryDirectory() as d:
        once = run(d, "summary").stdout
        r = run(d, "summary", "--watch", "1", "--count", "3")
        check(r.returncode == 0, "summary --watch: %d %s" % (r.returncode, r.stderr))
        check(r.stdout.split("\f\n") == [once] * 3, "summary snapshots: %r" % r.stdout)
        for sub, args, name in [("nodes", [], "nodes"), ("nodes", ["-l"], "nodes-long"),
                                ("reservations", [], "reservations"), ("map", [], "map")]:
            r = run(d, "-o", "json", sub, *args, "--watch", "1", "--count", "2")
            lines = r.stdout.splitlines()
            check(r.returncode == 0 and len(lines) == 2, "%s: %d lines" % (sub, len(lines)))
            for line in lines:
                jsonschema.validate(json.loads(line), schema(name + ".schema.json"))
            check(json.loads(lines[0]) == json.loads(run(d, "-o", "json", sub, *args).stdout),
                  "%s: a JSON line is not the document" % sub)

        client = os.path.join(d, "client")
        with open(client, "w") as f:
            f.write('#!/bin/sh\nn=$(cat %s/runs 2>/dev/null || echo 0)\necho $((n + 1)) > %s/runs\n'
                    '[ "$n" -ge 2 ] && export BASIL_SIM_MACHINE=%s\nexec %s "$@"\n'
                    % (d, d, CHANGED, SIM))
        os.chmod(client, 0o755)
        r = run(d, "-o", "json", "diff", "--now", "--watch", "1", "--count", "3", client=client)
        check(r.returncode == 1, "diff --watch: status %d %s" % (r.returncode, r.stderr))
        with open(os.path.join(d, "runs")) as f:
            check(f.read().strip() == "4", "diff --watch ran the client other than 4 times")
        event_schema = dict(schema("diff.schema.json")["definitions"]["event"])
        events = [json.loads(l) for l in r.stdout.splitlines()]
        for e in events:
            jsonschema.validate(e, event_schema)
        # The same events, in the same order, as a diff of the two files.
        old = os.path.join(d, "old.xml")
        new = os.path.join(d, "new.xml")
        for path, machine in [(old, MACHINE), (new, CHANGED)]:
            with open(path, "w") as f:
                subprocess.run([SIM, "--render-inventory", "3.1"], stdout=f, check=True,
                               env=dict(os.environ, BASIL_SIM_MACHINE=machine))
        whole = json.loads(run(d, "-o", "json", "diff", old, new).stdout)["events"]
        strip = lambda es: [{k: v for k, v in e.items() if not k.startswith("time")} for e in es]
        check(strip(events) == strip(whole) and events, "diff --watch events: %s" % events)
    print("\n".join(problems) if problems else "watch agrees")


if __name__ == "__main__":
    main()
