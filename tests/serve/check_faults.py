#!/usr/bin/env python3
"""check_faults.py BASIL MACHINE: basil serve under load and faults, on
loopback, bounded in count and time.  While the client fails, hangs and
recovers, many clients are answered at once from the last good snapshot,
marked stale; slow clients are cut off and hold no one up; malformed
requests get their status; the process never stops serving and does not
grow."""
import os
import re
import signal
import socket
import sys
import tempfile
import threading
import time

from service import Checks, FaultsFile, Service, sim_env

basil, machine = sys.argv[1:3]
faults = FaultsFile()
env = sim_env(machine, faults)
set_faults = faults.set
# Under AddressSanitizer freed memory waits in a quarantine of 256 MB, which
# would read as growth; a small one still catches a recent use after free.
# Its shadow memory and allocator caches grow with load all the same, so
# resident memory is judged only in a build without it; LeakSanitizer
# checks for leaks there.
with open(basil, "rb") as f:
    under_asan = b"__asan_init" in f.read()
if under_asan:
    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"



def metric(s, name):
    _, _, body = s.get("/metrics")
    m = re.search(r"^%s (\S+)$" % re.escape(name), body.decode(), re.M)
    return float(m.group(1)) if m else None


def crowd(s, paths, clients, rounds, seconds):
    """clients threads asking paths rounds times each; (statuses seen,
    slowest answer in seconds)."""
    statuses, slowest, lock = {}, [0.0], threading.Lock()

    def one():
        c = s.connection(timeout=seconds)
        for i in range(rounds):
            start = time.monotonic()
            try:
                c.request("GET", paths[i % len(paths)])
                r = c.getresponse()
                r.read()
                status = r.status
            except OSError as e:
                status = type(e).__name__
                c.close()
                c = s.connection(timeout=seconds)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
                slowest[0] = max(slowest[0], time.monotonic() - start)
        c.close()

    threads = [threading.Thread(target=one) for _ in range(clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(seconds * rounds)
    return statuses, slowest[0]


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def check_failing_client(s, t):
    set_faults("BASIL_SIM_FAIL=BACKEND:PERMANENT:the backend is away\n"
               "BASIL_SIM_FAIL_METHOD=INVENTORY\n")
    s.signal(signal.SIGHUP)
    s.wait_for(lambda: s.get("/healthz")[0] == 503, 10, "503 from /healthz")
    t.check(metric(s, "basil_up") == 0, "basil_up is not 0 after a failed fetch")
    t.check(metric(s, "basil_nodes") == 16, "the last snapshot's families are not served")
    t.check(metric(s, "basil_fetch_failures_total") >= 1, "no failure counted")
    status, headers, body = s.get("/api/v1/summary")
    t.check(status == 200 and headers.get("x-basil-stale") == "true",
            "summary while failing: %d, stale %r" % (status, headers.get("x-basil-stale")))
    _, _, health = s.get("/healthz")
    t.check(b"the backend is away" in health, "healthz does not say why: %r" % health)
    _, _, page = s.get("/")
    t.check(b"the backend is away" in page and b"class=\"banner stale\"" in page,
            "the page does not show the failure")
    statuses, slowest = crowd(s, ["/metrics", "/api/v1/nodes", "/"], 32, 10, 5)
    t.check(statuses == {200: 320}, "many clients while failing: %s" % statuses)


def check_hanging_client(s, t):
    set_faults("BASIL_SIM_HANG=1\n")
    s.signal(signal.SIGHUP)
    s.wait_for(lambda: metric(s, "basil_fetches_total") is not None, 5, "metrics")
    time.sleep(0.5)  # the fetch is now waiting on a client that never answers
    statuses, slowest = crowd(s, ["/metrics", "/api/v1/nodes", "/healthz"], 32, 10, 5)
    t.check(set(statuses) <= {200, 503} and sum(statuses.values()) == 320,
            "many clients while the client hangs: %s" % statuses)
    # a request that waited for the fetch would wait for the client's time
    # limit; the bound leaves room for a loaded machine
    t.check(slowest < 5.0, "a request waited %.2f s on the hanging fetch" % slowest)
    s.wait_for(lambda: "timeout: " in s.stderr(), 15, "the time-out")
    t.check(metric(s, "basil_up") == 0, "basil_up is not 0 after a time-out")


def check_recovery(s, t):
    set_faults("")
    s.signal(signal.SIGHUP)
    s.wait_for(lambda: s.get("/healthz")[0] == 200, 10, "200 from /healthz after recovery")
    t.check(metric(s, "basil_up") == 1, "basil_up is not 1 after recovery")
    status, headers, _ = s.get("/api/v1/summary")
    t.check(headers.get("x-basil-stale") == "false", "still stale after recovery")


def check_slow_clients(s, t):
    """Slow clients, each sending a byte now and then, fill many connections;
    others are still answered, and the slow ones are cut off once idle for
    longer than the request timeout (2 s here)."""
    slow = []
    for _ in range(40):
        c = socket.create_connection((s.host, s.port), timeout=10)
        c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        slow.append(c)
    start = time.monotonic()
    status, _, _ = s.get("/metrics", timeout=5)
    t.check(status == 200 and time.monotonic() - start < 3.0,
            "a request beside slow clients: %s in %.2f s" % (status, time.monotonic() - start))
    time.sleep(3.5)
    cut = 0
    for c in slow:
        try:
            c.sendall(b"X")
            c.settimeout(2)
            cut += c.recv(1) == b""
        except OSError:
            cut += 1
        c.close()
    t.check(cut == len(slow), "%d of %d idle slow clients were not cut off" % (len(slow) - cut, len(slow)))
    # one byte every second, under the idle limit: the connection holds no
    # worker, the others are answered meanwhile
    trickle = socket.create_connection((s.host, s.port), timeout=10)
    for b in b"GET /he":
        trickle.sendall(bytes([b]))
        start = time.monotonic()
        status, _, _ = s.get("/healthz", timeout=5)
        t.check(status == 200 and time.monotonic() - start < 3.0, "healthz beside a trickle")
        time.sleep(0.5)
    trickle.close()


def check_malformed(s, t):
    rows = [  # bytes sent, the status expected (None: closed without a reply)
        (b"GET /metrics HTTP/1.1\r\n\r\n", b"400"),               # no Host
        (b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X-A: " + b"a" * 40000 + b"\r\n\r\n",
         b"431"),
        (b"GET /" + b"a" * 40000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"414"),
        # the HTTP library hands the target over as a C string: a NUL ends
        # it, and what is left matches no path
        (b"GET /me\x00trics HTTP/1.1\r\nHost: x\r\n\r\n", b"404"),
        (b"GET /metrics\x01 HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET metrics HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", b"413"),
        (b"GET /api/v1/nodes?state=%ff HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", b"400"),
        (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64, None),
        (b"\r\n\r\n\r\n", None),
    ]
    for data, want in rows:
        got = s.raw(data, timeout=5)
        line = got.split(b"\r\n", 1)[0]
        if want is None:
            t.check(not line.startswith(b"HTTP/1.1 200"), "%r: answered %r" % (data[:30], line))
        else:
            t.check(line.startswith(b"HTTP/1.") and line.split(b" ")[1] == want,
                    "%r: %r, not %s" % (data[:40], line, want.decode()))
    status, _, _ = s.get("/metrics")
    t.check(status == 200, "not serving after the malformed requests")


def check_end_during_fetch(t):
    """SIGTERM while a client hangs (a time limit far away): the service ends
    at once, the client with it."""
    set_faults("BASIL_SIM_HANG=1\n")
    with Service(basil, ["--timeout", "120"], env=env, wait_fetch=False) as s:
        time.sleep(1.0)
        start = time.monotonic()
        status = s.stop(10)
        t.check(status == 0 and time.monotonic() - start < 8.0,
                "SIGTERM during a fetch: status %r after %.1f s" % (status, time.monotonic() - start))
        t.check(not s.group_left(), "left behind: %s" % s.group_left())
    set_faults("")


def check_snapshot_file(t):
    """The last good response is kept, and served at once by the next run
    while its client fails."""
    folder = tempfile.mkdtemp()
    saved = os.path.join(folder, "snapshot.xml")
    with Service(basil, ["--snapshot-file", saved], env=env) as s:
        _, _, first = s.get("/api/v1/nodes")
    t.check(os.path.exists(saved) and b"<BasilResponse" in open(saved, "rb").read(),
            "no response kept in the snapshot file")
    t.check(os.listdir(folder) == ["snapshot.xml"], "left beside it: %s" % os.listdir(folder))
    set_faults("BASIL_SIM_FAIL=BACKEND:PERMANENT:away\nBASIL_SIM_FAIL_METHOD=INVENTORY\n")
    with Service(basil, ["--snapshot-file", saved], env=env, wait_fetch=False) as s:
        status, headers, body = s.get("/api/v1/nodes")
        t.check(status == 200 and body == first and headers.get("x-basil-stale") == "true",
                "the saved snapshot is not served at start: %d" % status)
        s.wait_for(lambda: metric(s, "basil_fetch_failures_total") >= 1, 10, "a failed fetch")
        t.check(s.get("/healthz")[0] == 503, "healthy on a saved snapshot alone")
    t.check(os.listdir(folder) == ["snapshot.xml"], "left beside it: %s" % os.listdir(folder))
    set_faults("")


def main():
    t = Checks()
    check_end_during_fetch(t)
    check_snapshot_file(t)
    args = ["--interval", "60", "--timeout", "4", "--request-timeout", "2"]
    with Service(basil, args, env=env) as s:
        check_failing_client(s, t)
        check_hanging_client(s, t)
        check_recovery(s, t)
        before = rss_kb(s.proc.pid)
        for _ in range(3):
            check_slow_clients(s, t)
            check_malformed(s, t)
            statuses, _ = crowd(s, ["/metrics", "/api/v1/nodes?state=UP", "/nowhere"], 64, 20, 5)
            t.check(sum(statuses.values()) == 1280 and set(statuses) <= {200, 404},
                    "64 clients: %s" % statuses)
        grown = rss_kb(s.proc.pid) - before
        t.check(under_asan or grown < 20000,
                "resident memory grew by %d kB over the rounds" % grown)
        t.check(s.proc.poll() is None, "the service ended")
        t.check(s.stop() == 0, "SIGTERM did not end it cleanly")
        t.check(not s.group_left(), "left behind: %s" % s.group_left())
    os.unlink(faults.name)
    return t.finish("the service holds under load and faults")


if __name__ == "__main__":
    sys.exit(main())
