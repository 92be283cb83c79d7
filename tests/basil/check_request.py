#!/usr/bin/env python3
"""check_request.py BASIL FAKE_CLIENT: what basil reserve sends, captured by
the client double, for command lines that mix parameters, memory and
labels (the order on the line is the order sent); what it says when the
RESERVE response is lost or refused; and that basil version asks the
engine once."""
import os
import subprocess
import sys
import tempfile

basil, fake = sys.argv[1:3]

RESERVED = """<?xml version="1.0"?>
<BasilResponse protocol="1.1"><ResponseData status="SUCCESS" method="RESERVE">
<Reserved reservation_id="77" admin_cookie="0" alloc_cookie="0"/></ResponseData>
</BasilResponse>
"""
CUT = RESERVED[:RESERVED.index("<Reserved ")]
ENGINE = """<?xml version="1.0"?>
<BasilResponse protocol="1.0"><ResponseData status="SUCCESS" method="QUERY">
<Engine name="ALPS" version="3.1.0" basil_support="1.0,1.1,1.2,3.1"/></ResponseData>
</BasilResponse>
"""
REFUSED = """<?xml version="1.0"?>
<BasilResponse protocol="1.1"><ResponseData status="FAILURE" error_class="PERMANENT"
 error_source="BACKEND" method="RESERVE"><Message severity="ERROR">no nodes</Message>
</ResponseData></BasilResponse>
"""


def param(attrs, memory=(), labels=(), nodes=None):
    body = ""
    if memory:
        body += "   <MemoryParamArray>\n" + "".join(
            '    <MemoryParam type="%s" size_mb="%s"/>\n' % m for m in memory) + \
            "   </MemoryParamArray>\n"
    if labels:
        body += "   <LabelParamArray>\n" + "".join(
            '    <LabelParam name="%s" type="%s" disposition="%s"/>\n' % l for l in labels) + \
            "   </LabelParamArray>\n"
    if nodes:
        body += "   <NodeParamArray>\n    <NodeParam>%s</NodeParam>\n   </NodeParamArray>\n" % nodes
    head = '  <ReserveParam architecture="%s" width="%s" depth="%s" nppn="%s"' % attrs
    return head + ("/>\n" if not body else ">\n" + body + "  </ReserveParam>\n")


def request(owner, *params):
    return ('<?xml version="1.0"?>\n<BasilRequest protocol="1.1" method="RESERVE" >\n'
            ' <ReserveParamArray %s>\n%s </ReserveParamArray>\n</BasilRequest>\n'
            % (owner, "".join(params)))


# Command line after "reserve", and the request it must send.
CASES = [
    (["--user", "u", "--nppn", "0"], request('user_name="u"', param(("XT", 1, 1, 0)))),
    (["--user", "u", "--label", "b", "--label", "a:soft:repel", "--label", "c"],
     request('user_name="u"', param(("XT", 1, 1, 0), labels=[
         ("b", "HARD", "ATTRACT"), ("a", "SOFT", "REPEL"), ("c", "HARD", "ATTRACT")]))),
    (["--user", "u", "--memory", "9:virtual", "--memory", "5", "--memory-type", "hugepage",
      "--memory", "7:os"],
     request('user_name="u"', param(("XT", 1, 1, 0), memory=[
         ("VIRTUAL", 9), ("HUGEPAGE", 5), ("OS", 7)]))),
    (["--user", "u", "--batch-id", "7.sdb", "--account", "acct", "--width", "4", "--nppn",
      "2", "--label", "z", "--nodes", "nid000[03-04]", "--width", "2", "--arch", "x2",
      "--memory", "3", "--label", "y", "--width", "8", "--depth", "2"],
     request('user_name="u" batch_id="7.sdb" account_name="acct"',
             param(("XT", 4, 1, 2), labels=[("z", "HARD", "ATTRACT")], nodes="3-4"),
             param(("X2", 2, 1, 0), memory=[("OS", 3)], labels=[("y", "HARD", "ATTRACT")]),
             param(("XT", 8, 2, 0)))),
]


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as d:
        response = os.path.join(d, "response.xml")
        captured = os.path.join(d, "request.xml")

        def run(args, doc, timeout="60", stall=None):
            with open(response, "w") as f:
                f.write(doc)
            if os.path.exists(captured):
                os.unlink(captured)
            env = dict(os.environ, FAKE_CLIENT_RESPONSE=response,
                       FAKE_CLIENT_REQUEST_OUT=captured)
            if stall:
                env["FAKE_CLIENT_STALL"] = stall
            return subprocess.run([basil, "--client", fake, "--protocol", "3.1", "--timeout",
                                   timeout, "reserve"] + args,
                                  capture_output=True, text=True, env=env)

        for args, want in CASES:
            p = run(args, RESERVED)
            got = open(captured).read() if os.path.exists(captured) else ""
            check(p.returncode == 0 and got == want,
                  "%s: %d %r\n--- sent\n%s--- wanted\n%s" % (args, p.returncode, p.stderr,
                                                           got, want))

        find = "'basil reservations --user u --batch-id 7.sdb'"
        for name, doc, timeout, stall in [("cut", CUT, "60", None),
                                          ("timed out", RESERVED, "1", "5")]:
            p = run(["--user", "u", "--batch-id", "7.sdb"], doc, timeout, stall)
            check(p.returncode == 1 and p.stdout == "" and
                  "the reservation may have been made" in p.stderr and find in p.stderr and
                  p.stderr.endswith("release what is not wanted\n"),
                  "%s response: %d %r" % (name, p.returncode, p.stderr))
        # A user name a shell would split is quoted.
        p = run(["--user", "o'neil x"], CUT)
        check("--user 'o'\\''neil x''" in p.stderr, "quoted user: %r" % p.stderr)
        # ALPS refused: nothing was made, and nothing is said of finding it.
        p = run(["--user", "u"], REFUSED)
        check(p.returncode == 1 and "no nodes" in p.stderr and "may have been" not in p.stderr,
              "refused: %d %r" % (p.returncode, p.stderr))

        # basil version: one ENGINE query, counted by a wrapper of the double.
        count = os.path.join(d, "count")
        wrapper = os.path.join(d, "client")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho run >> "%s"\nexec "%s" "$@"\n' % (count, fake))
        os.chmod(wrapper, 0o755)
        with open(response, "w") as f:
            f.write(ENGINE)
        for engine, protocol, warned in [("3.1.0", "3.1", ""), ("1.2.0", "1.2", ""),
                                         ("0.9", "1.0", "basil: falling back to BASIL 1.0\n")]:
            with open(response, "w") as f:
                f.write(ENGINE.replace("3.1.0", engine))
            if os.path.exists(count):
                os.unlink(count)
            p = subprocess.run([basil, "--client", wrapper, "version"], capture_output=True,
                               text=True, env=dict(os.environ, FAKE_CLIENT_RESPONSE=response))
            runs = open(count).read().count("run") if os.path.exists(count) else 0
            check(p.returncode == 0 and runs == 1 and p.stderr == warned and
                  p.stdout == "engine %s, BASIL %s\n" % (engine, protocol),
                  "version of %s: %d runs, %r %r" % (engine, runs, p.stdout, p.stderr))

    for f in failures:
        print("FAIL:", f)
    print("requests as given" if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
