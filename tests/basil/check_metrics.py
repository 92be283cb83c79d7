#!/usr/bin/env python3
"""check_metrics.py BASIL MACHINE: basil metrics read by python3-prometheus-
client's text parser agrees with basil's other documents and with the
records of saved responses; every way of not reaching the machine gives
basil_up 0 and status 1; --file replaces its file in one step, safely, and
leaves nothing else behind, also when a signal ends the run."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from prometheus_client.parser import text_string_to_metric_families

basil, machine = sys.argv[1:3]
HERE = os.path.dirname(os.path.abspath(__file__))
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


def memory_of(document):
    """(bytes, allocated bytes) of every node of a saved INVENTORY, from the
    XML itself."""
    total = allocated = 0
    for memory in ET.parse(document).iter("Memory"):
        page = int(memory.get("page_size_kb")) * 1024
        total += page * int(memory.get("page_count"))
        for a in memory.iter("MemoryAllocation"):
            allocated += page * int(a.get("page_count"))
    return total, allocated


def check_records(check):
    """The sums over the records of saved documents, and a label cut inside
    a character."""
    for document in [os.path.join(HERE, "../fixtures/v31_inventory_small.xml"),
                     os.path.join(HERE, "responses/edges.xml")]:
        p = run(["--from", document, "metrics"])
        m = samples(p.stdout)
        total, allocated = memory_of(document)
        check(m[("basil_memory_bytes", ())] == total, "memory of " + document)
        check(m[("basil_memory_allocated_bytes", ())] == allocated,
              "allocated memory of %s: %s, not %d" %
              (document, m[("basil_memory_allocated_bytes", ())], allocated))
    m = samples(run(["--from", os.path.join(HERE, "responses/edges.xml"), "metrics"]).stdout)
    check(m.get(("basil_info", (("mpp_host", "abcdefghijklmno\ufffd"), ("protocol", "3.1"))))
          == 1, "a cut host name is not ended by U+FFFD")
    check(m[("basil_nodes_free", ())] == 2 and m[("basil_nodes_available", ())] == 1,
          "free and available")


def hanging_client(d):
    client = os.path.join(d, "hanging-client")
    with open(client, "w") as f:
        f.write("#!/bin/sh\necho $$ >\"%s/pid\"\nexec sleep 100\n" % d)
    os.chmod(client, 0o755)
    return client


def end_client(d):
    try:
        with open(os.path.join(d, "pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        os.unlink(os.path.join(d, "pid"))
    except (OSError, ValueError):
        pass


def check_unreachable(check):
    """Every way of not reaching the machine gives basil_up 0 and status 1; a
    timeout gives the time waited."""
    with tempfile.TemporaryDirectory() as d:
        not_executable = os.path.join(d, "not-executable")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        client = hanging_client(d)
        for args, what in [(["--client", "/nonexistent/apbasil"], "no client"),
                           (["--client", not_executable], "a client not executable"),
                           (["--client", not_executable, "--protocol", "3.1"],
                            "a client not executable, with the protocol given"),
                           (["--client", client, "--timeout", "1"], "a hung client"),
                           (["--client", client, "--timeout", "1", "--protocol", "3.1"],
                            "a hung client, with the protocol given")]:
            p = run(args + ["metrics"])
            end_client(d)
            m = samples(p.stdout)
            check(p.returncode == 1 and m.get(("basil_up", ())) == 0,
                  "%s: status %d, %r" % (what, p.returncode, p.stdout))
            if "--timeout" in args:
                waited = m.get(("basil_exchange_duration_seconds", ()), 0)
                check(1 <= waited < 3, "%s: waited %s s" % (what, waited))


def check_file(check):
    """--file replaces its file in one step, through a short temporary name
    beside it, keeping its mode, and refuses what is not a regular file."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "basil.prom")
        with open(path, "w") as f:
            f.write("old\n")
        p = run(["metrics", "--file", path])
        check(p.returncode == 0 and p.stdout == "" and p.stderr == "",
              "--file wrote to stdout or failed: %r" % p.stderr)
        with open(path) as f:
            check(samples(f.read())[("basil_up", ())] == 1, "--file file")
        check(os.listdir(d) == ["basil.prom"], "files left: %s" % os.listdir(d))
        check(os.stat(path).st_mode & 0o777 == 0o644, "a new file is not 0644")
        os.chmod(path, 0o600)
        p = run(["metrics", "--file", path], failing)
        with open(path) as f:
            check(p.returncode == 1 and samples(f.read())[("basil_up", ())] == 0,
                  "--file of a failed fetch")
        check(os.stat(path).st_mode & 0o777 == 0o600, "the file's mode was not kept")
        # The old name of the option, for one release.
        p = run(["metrics", "--output", path])
        check(p.returncode == 0 and "use --file FILE" in p.stderr, "--output FILE")
        p = run(["metrics", "--file", os.path.join(d, "missing", "x.prom")])
        check(p.returncode == 1 and "can not create" in p.stderr, "--file to no folder")
        # A name as long as a name may be.
        long_path = os.path.join(d, "m" * 245 + ".prom")
        p = run(["metrics", "--file", long_path])
        check(p.returncode == 0 and os.path.exists(long_path),
              "a 250-character name: %r" % p.stderr)
        os.unlink(long_path)

        # What is not a regular file is refused, and left as it was.
        target = os.path.join(d, "target")
        with open(target, "w") as f:
            f.write("target\n")
        link = os.path.join(d, "link.prom")
        os.symlink(target, link)
        fifo = os.path.join(d, "fifo.prom")
        os.mkfifo(fifo)
        folder = os.path.join(d, "folder.prom")
        os.mkdir(folder)
        for name in [link, fifo, folder]:
            p = subprocess.run([basil, "metrics", "--file", name], capture_output=True,
                               text=True, env=env, timeout=20)
            check(p.returncode == 1 and
                  p.stderr == "basil: '%s' is not a regular file\n" % name,
                  "%s: %d %r" % (name, p.returncode, p.stderr))
        check(os.path.islink(link) and open(target).read() == "target\n", "the link")
        check(sorted(os.listdir(d)) == ["basil.prom", "fifo.prom", "folder.prom",
                                        "link.prom", "target"],
              "files left: %s" % os.listdir(d))
        check(os.listdir(folder) == [], "files left in the folder")
    check_signals(check)


def check_signals(check):
    """A signal while the file is being made leaves no temporary file and the
    old file whole."""
    for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
        with tempfile.TemporaryDirectory() as d:
            client = hanging_client(d)
            path = os.path.join(d, "basil.prom")
            with open(path, "w") as f:
                f.write("old\n")
            p = subprocess.Popen([basil, "--client", client, "--timeout", "30", "metrics",
                                  "--file", path], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            for _ in range(200):
                if os.path.exists(os.path.join(d, "pid")):
                    break
                time.sleep(0.05)
            started = len(os.listdir(d)) == 4  # the file, the client, its pid, the temporary
            p.send_signal(sig)
            rc = p.wait(timeout=20)
            end_client(d)
            check(started, "%s: no temporary file while the machine was asked" % sig.name)
            check(rc == -sig, "%s: status %d" % (sig.name, rc))
            check(sorted(os.listdir(d)) == ["basil.prom", "hanging-client"],
                  "%s: files left: %s" % (sig.name, os.listdir(d)))
            check(open(path).read() == "old\n", "%s: the old file changed" % sig.name)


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

    check_records(check)
    check_file(check)
    check_unreachable(check)

    for f in failures:
        print("FAIL:", f)
    print("metrics agree" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
