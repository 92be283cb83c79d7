#!/usr/bin/env python3
"""check_http.py BASIL SCHEMA_DIR MACHINE: basil serve against basil-sim,
asked by a plain HTTP client on loopback: every endpoint's document equals
the subcommand's and validates against its schema; filters, methods,
unknown paths, HEAD, bodies, the headers every reply carries; a SIGTERM
ends it cleanly."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import jsonschema

from service import Checks, Service

basil, schema_dir, machine = sys.argv[1:4]
env = dict(os.environ, BASIL_SIM_MACHINE=machine, TZ="UTC")
env.pop("COLUMNS", None)  # basil map fits its rows to it


def cli_json(args):
    p = subprocess.run([basil] + args + ["-o", "json"], capture_output=True, text=True, env=env)
    return json.loads(p.stdout)


def schema(name):
    with open(os.path.join(schema_dir, name + ".schema.json")) as f:
        return json.load(f)


def without_times(doc):
    """The document without the fields a second run may move (the simulator
    dates reservations and applications from the time of the run)."""
    if isinstance(doc, dict):
        return {k: without_times(v) for k, v in doc.items()
                if not k.startswith(("created", "launched"))}
    if isinstance(doc, list):
        return [without_times(v) for v in doc]
    return doc


def check_documents(s, t):
    rows = [  # path, schema, the subcommand's arguments
        ("/api/v1/summary", "summary", ["summary"]),
        ("/api/v1/nodes", "nodes-long", ["nodes", "-l"]),
        ("/api/v1/reservations", "reservations", ["reservations"]),
        ("/api/v1/free", "free", ["free"]),
        ("/api/v1/map", "map", ["map"]),
        ("/api/v1/map?reservation=812", "map", ["map", "--reservation", "812"]),
        ("/api/v1/map?user=alice&nodes=2-20", "map", ["map", "--user", "alice", "--nodes", "2-20"]),
        ("/api/v1/map?nodes=nid000%5B03-05%5D", "map", ["map", "--nodes", "nid000[03-05]"]),
        ("/api/v1/nodes?state=down,admin", "nodes-long", ["nodes", "-l", "--state", "down,admin"]),
        ("/api/v1/nodes?role=INTERACTIVE", "nodes-long", ["nodes", "-l", "--role", "interactive"]),
        ("/api/v1/nodes?nodes=nid000%5B03-05%2C13%5D", "nodes-long",
         ["nodes", "-l", "--nodes", "nid000[03-05,13]"]),
        ("/api/v1/nodes?nodes=3-5,13&state=UP", "nodes-long",
         ["nodes", "-l", "--nodes", "3-5,13", "--state", "up"]),
        ("/api/v1/nodes?reservation=813", "nodes-long", ["nodes", "-l", "--reservation", "813"]),
        ("/api/v1/nodes?free=1", "nodes-long", ["nodes", "-l", "--free"]),
        ("/api/v1/nodes?free=false", "nodes-long", ["nodes", "-l"]),
        ("/api/v1/reservations?user=alice", "reservations", ["reservations", "--user", "alice"]),
        ("/api/v1/reservations?id=812", "reservations", ["reservations", "--id", "812"]),
        ("/api/v1/reservations?user=nobody", "reservations", ["reservations", "--user", "nobody"]),
        ("/api/v1/reservations?batch-id=577", "reservations", ["reservations", "--batch-id", "577"]),
        ("/api/v1/reservations?nodes=2-4&user=alice", "reservations",
         ["reservations", "--nodes", "2-4", "--user", "alice"]),
    ]
    for path, name, args in rows:
        status, headers, body = s.get(path)
        if not t.check(status == 200, "%s: status %d" % (path, status)):
            continue
        t.check(headers.get("content-type") == "application/json", path + ": content type")
        for h in ("last-modified", "age", "x-basil-snapshot-time"):
            t.check(h in headers, "%s: no %s header" % (path, h))
        doc = json.loads(body)
        errors = list(jsonschema.Draft202012Validator(schema(name)).iter_errors(doc)) \
            if "2020-12" in schema(name).get("$schema", "") else \
            list(jsonschema.validators.validator_for(schema(name))(schema(name)).iter_errors(doc))
        t.check(not errors, "%s: %s" % (path, [e.message for e in errors[:3]]))
        t.check(without_times(doc) == without_times(cli_json(args)),
                "%s differs from basil %s" % (path, " ".join(args)))


def check_bad_values(s, t):
    rows = [  # target, what the error names
        ("/api/v1/nodes?state=sleepy", "SLEEPY"),
        ("/api/v1/nodes?state=", "unknown name"),
        ("/api/v1/nodes?role=batch,x", "'X'"),
        ("/api/v1/nodes?nodes=1-x", "bad node list '1-x'"),
        ("/api/v1/nodes?reservation=12a", "12a"),
        ("/api/v1/nodes?reservation=4294967296", "4294967296"),
        ("/api/v1/nodes?free=maybe", "maybe"),
        ("/api/v1/nodes?bogus=1", "unknown parameter 'bogus'"),
        ("/api/v1/nodes?state=UP&state=DOWN", "twice"),
        ("/api/v1/nodes?state=%ZZ", "escape"),
        ("/api/v1/nodes?state=UP%00", "escape"),
        ("/api/v1/reservations?id=-1", "-1"),
        ("/api/v1/reservations?uid=5", "unknown parameter 'uid'"),
        ("/api/v1/reservations?nodes=x", "bad node list 'x'"),
        ("/api/v1/summary?state=UP", "unknown parameter 'state'"),
        ("/metrics?x", "unknown parameter 'x'"),
        ("/api/v1/free?nid=1", "unknown parameter 'nid'"),
        ("/api/v1/map?reservation=x", "bad reservation id 'x'"),
        ("/api/v1/map?nodes=3-", "bad node list '3-'"),
        ("/api/v1/map?user=", "empty user name"),
        ("/api/v1/map?state=UP", "unknown parameter 'state'"),
        ("/?=1", "without a name"),
    ]
    for target, what in rows:
        status, headers, body = s.get(target)
        t.check(status == 400, "%s: status %d, not 400" % (target, status))
        t.check(headers.get("content-type") == "application/json", target + ": not JSON")
        try:
            error = json.loads(body)
            t.check(what in error["error"] and error["status"] == 400,
                    "%s: error %r does not name %r" % (target, error, what))
        except (ValueError, KeyError):
            t.check(False, "%s: body %r is not a JSON error" % (target, body))


def check_methods_and_paths(s, t):
    for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW"):
        for path in ("/metrics", "/api/v1/nodes", "/"):
            status, headers, _ = s.request(method, path)
            t.check(status == 405 and headers.get("allow") == "GET, HEAD",
                    "%s %s: status %d, Allow %r" % (method, path, status, headers.get("allow")))
    for path in ("/metrics/", "/METRICS", "/api/v1/nodes/", "/api/v1", "/api/v2/nodes",
                 "/static/../metrics", "/%6detrics", "//metrics", "/index.html",
                 "/static/basil.js/", "/etc/passwd", "/favicon.ico"):
        status, headers, body = s.get(path)
        t.check(status == 404 and headers.get("content-type") == "application/json",
                "%s: status %d" % (path, status))
    for path in ("/", "/metrics", "/api/v1/nodes", "/healthz", "/static/basil.css"):
        gs, gh, gb = s.get(path)
        hs, hh, hb = s.request("HEAD", path)
        t.check(hs == gs == 200 and hb == b"", "HEAD %s: status %d, body %d bytes" %
                (path, hs, len(hb)))
        t.check(hh.get("content-length") == str(len(gb)) and
                hh.get("content-type") == gh.get("content-type"), "HEAD %s: headers" % path)
    status, _, _ = s.request("GET", "/metrics", body=b"x" * 100,
                             headers={"Content-Length": "100"})
    t.check(status == 413, "GET with a body: status %d" % status)


def check_headers(s, t):
    types = {"/": "text/html; charset=utf-8",
             "/static/basil.js": "text/javascript; charset=utf-8",
             "/static/basil.css": "text/css; charset=utf-8",
             "/metrics": "text/plain; version=0.0.4; charset=utf-8",
             "/healthz": "text/plain; charset=utf-8",
             "/api/v1/free": "application/json", "/api/v1/map": "application/json", "/nowhere": "application/json"}
    for path, ctype in types.items():
        _, h, _ = s.get(path)
        t.check(h.get("content-type") == ctype, "%s: Content-Type %r" % (path, h.get("content-type")))
        t.check(h.get("x-content-type-options") == "nosniff", path + ": no nosniff")
        csp = h.get("content-security-policy", "")
        t.check("default-src 'none'" in csp and "script-src 'self'" in csp and
                "unsafe" not in csp, "%s: CSP %r" % (path, csp))


def check_keep_alive(s, t):
    """Requests follow one another on one connection (a monitoring system
    keeps its connection)."""
    c = s.connection()
    sockets = set()
    for path in ("/metrics", "/api/v1/nodes", "/healthz", "/nowhere", "/metrics"):
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        sockets.add(id(c.sock))
        t.check(r.getheader("connection") != "close", "%s closed the connection" % path)
    t.check(len(sockets) == 1, "%d connections for 5 requests" % len(sockets))
    c.close()


def check_end(s, t):
    s.signal(signal.SIGHUP)
    s.wait_for(lambda: "SIGHUP: fetching now" in s.stderr(), 5, "SIGHUP fetch")
    t.check(s.proc.poll() is None, "SIGHUP ended the service")
    status = s.stop()
    t.check(status == 0, "SIGTERM: exit status %r" % status)
    t.check("ending" in s.stderr(), "no line on the way out")
    t.check(not s.group_left(), "left behind: %s" % s.group_left())


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def check_any_address(t):
    """[::]:PORT serves IPv6 and IPv4 alike, as documented."""
    if not ipv6_loopback():
        return  # no IPv6 here: nothing to check
    with Service(basil, ["--interval", "30"], env=env, listen="[::]:0") as s:
        for host in ("::1", "127.0.0.1"):
            c = http.client.HTTPConnection(host, s.port, timeout=10)
            try:
                c.request("GET", "/healthz")
                status = c.getresponse().status
            except OSError as e:
                status = str(e)
            finally:
                c.close()
            t.check(status == 200, "[::] asked on %s: %s" % (host, status))


def still_open(sock):
    """Whether the other side has not closed a connection that sent nothing."""
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def check_access_log_and_client_limit(t):
    """--access-log logs a line per request, its target cleaned;
    --max-per-client caps one address's connections, and a slot comes back
    when its connection ends."""
    args = ["--interval", "30", "--access-log", "--max-per-client", "2"]
    with Service(basil, args, env=env) as s:
        s.get("/healthz")
        s.raw(b"GET /x\x1b[31m HTTP/1.1\r\nHost: a\r\n\r\n", timeout=2)
        line = r"basil: 127\.0\.0\.1:[0-9]+ GET /x\?\[31m 400 [0-9]+\n"
        s.wait_for(lambda: re.search(line, s.stderr()), 5, "the access log's line")
        t.check(re.search(r"basil: 127\.0\.0\.1:[0-9]+ GET /healthz 200 [0-9]+\n",
                          s.stderr()), "no access log line for /healthz")
        t.check("\x1b" not in s.stderr(), "the access log holds a raw escape")
        # The connections asked before may still count until the service
        # sees them closed: the two held ones are taken as both open.
        for attempt in range(5):
            time.sleep(0.5)
            held = [socket.create_connection((s.host, s.port), timeout=5) for _ in range(2)]
            try:
                time.sleep(0.3)
                if not all(still_open(c) for c in held):
                    continue
                try:
                    got = s.raw(b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", timeout=3)
                except OSError:
                    got = b""
                t.check(not got.startswith(b"HTTP/1.1 200"),
                        "a third connection of one address was served: %r" % got[:40])
                break
            finally:
                for c in held:
                    c.close()
        else:
            t.check(False, "two connections of one address were never held at once")
        served = False
        deadline = time.monotonic() + 5
        while not served and time.monotonic() < deadline:
            try:
                served = s.get("/healthz")[0] == 200
            except OSError:
                time.sleep(0.1)
        t.check(served, "no connection served after the held ones ended")


def main():
    t = Checks()
    check_any_address(t)
    check_access_log_and_client_limit(t)
    with Service(basil, ["--interval", "30"], env=env) as s:
        check_documents(s, t)
        check_bad_values(s, t)
        check_methods_and_paths(s, t)
        check_headers(s, t)
        check_keep_alive(s, t)
        check_end(s, t)
    return t.finish("the service answers as documented")


if __name__ == "__main__":
    sys.exit(main())
