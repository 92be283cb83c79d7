#!/usr/bin/env python3
"""check_prometheus.py BASIL MACHINE: a real Prometheus server scrapes basil
serve every second; its query API gives up{job="basil"} == 1 and basil_nodes
equal to basil summary's count; once the simulator fails, basil_up is 0
while the last snapshot's families are still served."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from service import Checks, FaultsFile, Service, free_port, sim_env

basil, machine = sys.argv[1:3]
prometheus = shutil.which("prometheus")
if not prometheus:
    print("SKIP: prometheus is not installed (scripts/deps.sh installs it)")
    sys.exit(0)

faults = FaultsFile()
env = sim_env(machine, faults)


def query(port, expr):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expr}))
    with urllib.request.urlopen(url, timeout=5) as r:
        result = json.load(r)["data"]["result"]
    return float(result[0]["value"][1]) if result else None


def wait_value(port, expr, want, seconds):
    deadline = time.monotonic() + seconds
    got = None
    while time.monotonic() < deadline:
        try:
            got = query(port, expr)
            if got == want:
                return got
        except OSError:
            pass
        time.sleep(0.5)
    return got


def main():
    t = Checks()
    summary = json.loads(subprocess.run([basil, "summary", "-o", "json"], env=env,
                                        capture_output=True, text=True).stdout)
    work = tempfile.mkdtemp()
    with Service(basil, ["--interval", "1"], env=env) as s:
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: basil\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % s.port)
        port = free_port()
        log = open(os.path.join(work, "prometheus.log"), "w")
        server = subprocess.Popen(
            [prometheus, "--config.file=" + config, "--storage.tsdb.path=" + work + "/data",
             "--web.listen-address=127.0.0.1:%d" % port, "--storage.tsdb.retention.time=1h"],
            stdout=log, stderr=log, start_new_session=True)
        try:
            t.check(wait_value(port, 'up{job="basil"}', 1, 60) == 1, "up{job=\"basil\"} is not 1")
            t.check(wait_value(port, "basil_nodes", summary["nodes_total"], 20) ==
                    summary["nodes_total"], "basil_nodes is not %d" % summary["nodes_total"])
            t.check(wait_value(port, "basil_up", 1, 10) == 1, "basil_up is not 1")
            faults.set("BASIL_SIM_FAIL=BACKEND:PERMANENT:maintenance\nBASIL_SIM_FAIL_METHOD=INVENTORY\n")
            t.check(wait_value(port, "basil_up", 0, 30) == 0, "basil_up did not become 0")
            t.check(wait_value(port, 'up{job="basil"}', 1, 5) == 1, "the scrape failed")
            t.check(query(port, "basil_nodes") == summary["nodes_total"],
                    "the last snapshot's basil_nodes is not served while failing")
            t.check(query(port, "basil_fetch_failures_total") >= 1, "no failure counted")
        finally:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(server.pid, signal.SIGKILL)
                server.wait()
    if t.failures:
        with open(os.path.join(work, "prometheus.log")) as f:
            print(f.read()[-3000:])
    shutil.rmtree(work, ignore_errors=True)
    os.unlink(faults.name)
    return t.finish("prometheus scrapes the service")


if __name__ == "__main__":
    sys.exit(main())
