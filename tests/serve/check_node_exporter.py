#!/usr/bin/env python3
"""check_node_exporter.py BASIL MACHINE: the node exporter's textfile
collector reads the file basil metrics --file writes without a scrape
error, and its own /metrics shows basil's families."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from service import Checks, free_port

basil, machine = sys.argv[1:3]
exporter = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
if not exporter:
    print("SKIP: prometheus-node-exporter is not installed (scripts/deps.sh installs it)")
    sys.exit(0)
env = dict(os.environ, BASIL_SIM_MACHINE=machine, TZ="UTC")


def scrape(port):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
                return r.read().decode()
        except OSError:
            time.sleep(0.2)
    return ""


def main():
    t = Checks()
    folder = tempfile.mkdtemp()
    p = subprocess.run([basil, "metrics", "--file", os.path.join(folder, "basil.prom")],
                       env=env, capture_output=True, text=True)
    t.check(p.returncode == 0, "basil metrics failed: " + p.stderr)
    port = free_port()
    server = subprocess.Popen(
        [exporter, "--web.listen-address=127.0.0.1:%d" % port,
         "--collector.disable-defaults", "--collector.textfile",
         "--collector.textfile.directory=" + folder],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        text = scrape(port)
        error = re.search(r'^node_textfile_scrape_error (\S+)$', text, re.M)
        t.check(error is not None and float(error.group(1)) == 0,
                "textfile scrape error: %s" % (error.group(0) if error else "no such metric"))
        for family in ("basil_up 1", "basil_nodes 16", 'basil_nodes_by_state{state="UP"} 13',
                       "# TYPE basil_cores gauge"):
            t.check(family in text, "the exporter does not show %r" % family)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)
    shutil.rmtree(folder, ignore_errors=True)
    return t.finish("the node exporter reads basil's metrics")


if __name__ == "__main__":
    sys.exit(main())
