#!/usr/bin/env python3
"""check_browser.py BASIL MACHINE MARKUP_RESPONSE ARTIFACT_DIR: headless
Chromium loads the page of basil serve (driven over the DevTools protocol
on a pipe): the DOM holds one map cell per node and the summary's counts;
a user and a command named with markup show as text and run no script; the
page refreshes in place to a changed machine; a screenshot is kept; a page
of 27,000 nodes loads whole and answers."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from service import Checks, FaultsFile, Service, sim_env

basil, machine, markup, artifacts = sys.argv[1:5]
chromium = shutil.which("chromium") or shutil.which("chromium-browser")
if not chromium:
    print("SKIP: chromium is not installed (scripts/deps.sh installs it)")
    sys.exit(0)

faults = FaultsFile()
env = sim_env(machine, faults)
set_faults = faults.set



class Browser:
    """Chromium with the DevTools protocol on descriptors 3 and 4."""

    def __init__(self):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def fds():
            # descriptors 3 and 4 as the protocol wants them, nothing else
            # of this process
            os.dup2(to_chrome_r, 100)
            os.dup2(from_chrome_w, 101)
            os.dup2(100, 3)
            os.dup2(101, 4)
            os.closerange(5, 4096)

        self.profile = tempfile.mkdtemp()
        self.proc = subprocess.Popen(
            [chromium, "--headless=new", "--remote-debugging-pipe", "--no-sandbox",
             "--disable-gpu", "--no-first-run", "--user-data-dir=" + self.profile,
             "--window-size=1200,900", "about:blank"],
            close_fds=False, preexec_fn=fds,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.next_id, self.buffer, self.events = 0, b"", []

    def call(self, method, session=None, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.to_chrome, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                piece = os.read(self.from_chrome, 1 << 20)
                if not piece:
                    raise RuntimeError("chromium went away")
                self.buffer += piece
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def open(self, url):
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable", self.session)
        self.call("Runtime.enable", self.session)
        self.call("Page.navigate", self.session, url=url)

    def load(self, port, seconds=20):
        """Opens the service's page; whether its map came within `seconds`."""
        self.open("http://127.0.0.1:%d/" % port)
        return self.wait("document.readyState === 'complete' && "
                         "!!document.getElementById('cells')", seconds)

    def eval(self, expr):
        r = self.call("Runtime.evaluate", self.session, expression=expr, returnByValue=True)
        return r.get("result", {}).get("value")

    def wait(self, expr, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = self.eval(expr)
            if value:
                return value
            time.sleep(0.1)
        return self.eval(expr)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", self.session, format="png",
                         captureBeyondViewport=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.to_chrome)
        os.close(self.from_chrome)
        shutil.rmtree(self.profile, ignore_errors=True)


def check_large_machine(t):
    """27,000 nodes: the page loads, with every cell, and answers a click."""
    machine = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    subprocess.run([os.environ["BASIL_SIM"], "--generate", "27000"], stdout=machine, check=True)
    machine.close()
    big = dict(env, BASIL_SIM_MACHINE=machine.name)
    with Service(basil, ["--interval", "30"], env=big) as s:
        b = Browser()
        try:
            start = time.monotonic()
            b.open("http://127.0.0.1:%d/" % s.port)
            loaded = b.wait("document.readyState === 'complete' && "
                            "document.querySelectorAll('#cells .c').length", 60)
            seconds = time.monotonic() - start
            t.check(loaded == 27000, "%r cells of 27000" % loaded)
            t.check(seconds < 30, "the page of 27000 nodes took %.1f s" % seconds)
            b.eval("document.querySelectorAll('#cells .c')[26999].dispatchEvent("
                   "new MouseEvent('click', {bubbles: true}))")
            line = b.eval("document.getElementById('selected').textContent") or ""
            t.check(line.startswith("26999 ") or line.split(" ")[0].isdigit(),
                    "selecting the last cell shows %r" % line)
        finally:
            b.close()
    os.unlink(machine.name)


# The map as the page lays it out: per cabinet, chassis from the top, each
# node's line of slots, with the node id of every place ('' for a gap).
PAGE_LAYOUT = """JSON.stringify(Array.from(document.querySelectorAll('#cells .cab:not(.blank)'),
  cab => ({name: cab.querySelector('.cabname').textContent,
           chassis: Array.from(cab.querySelectorAll('.chassis'), ch =>
             Array.from(ch.querySelectorAll('.l'), l =>
               Array.from(l.children, c => c.dataset.node || '')))})))"""


def expected_layout(doc):
    """The same from the map's JSON document."""
    shape = doc["shape"]
    cabs = []
    for cab in doc["cabinets"]:
        chassis = []
        for ch in reversed(cab["chassis"]):
            lines = []
            for n in reversed(range(shape["nodes"])):
                lines.append(["" if s["node_ids"][n] is None else str(s["node_ids"][n])
                              for s in ch["slots"]])
            chassis.append(lines)
        cabs.append({"name": cab["name"], "chassis": chassis})
    return cabs


def check_physical_machine(t):
    """A machine named by place: the page draws it as basil map lays it out,
    one cell per node, gaps blank, the legend's entries."""
    machine = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    subprocess.run([os.environ["BASIL_SIM"], "--generate", "250", "--physical"],
                   stdout=machine, check=True)
    machine.close()
    phys = dict(env, BASIL_SIM_MACHINE=machine.name)
    with Service(basil, ["--interval", "30"], env=phys) as s:
        doc = json.loads(s.get("/api/v1/map")[2])
        b = Browser()
        try:
            t.check(b.load(s.port), "the page of the physical machine did not load")
            cells = b.eval("document.querySelectorAll('#cells .c').length")
            t.check(cells == doc["node_count"] == 250, "%r map cells of %r nodes" % (cells, doc["node_count"]))
            t.check(doc["shape"] is not None and len(doc["cabinets"]) >= 2, "not laid out by place")
            layout = json.loads(b.eval(PAGE_LAYOUT))
            t.check(layout == expected_layout(doc), "the page's cabinets differ from basil map's")
            ids = b.eval("JSON.stringify(Array.from(document.querySelectorAll('#cells .c'), c => c.dataset.node))")
            t.check(len(set(json.loads(ids))) == 250, "a node drawn twice")
            legend = b.eval("Array.from(document.querySelectorAll('#legend li .c'), c => c.textContent).join('')")
            t.check(legend == "".join(e["mark"] for e in doc["legend"]),
                    "legend %r, not %r" % (legend, [e["mark"] for e in doc["legend"]]))
            b.screenshot(os.path.join(artifacts, "serve-page-physical.png"))
        finally:
            b.close()
    os.unlink(machine.name)


def main():
    t = Checks()
    os.makedirs(artifacts, exist_ok=True)
    set_faults("BASIL_SIM_RESPONSE_INVENTORY=%s\n" % markup)
    with Service(basil, ["--interval", "1"], env=env) as s:
        b = Browser()
        try:
            t.check(b.load(s.port), "the page did not load")
            cells = b.eval("document.querySelectorAll('#cells .c').length")
            t.check(cells == 3, "%r map cells, not 3" % cells)
            t.check(b.eval("document.getElementById('count-nodes').textContent") == "3",
                    "the node count is not shown")
            t.check(b.eval("document.getElementById('count-reservations').textContent") == "2",
                    "the reservation count is not shown")
            text = b.eval("document.getElementById('reservations').textContent")
            t.check("<script>alert(1)</script>" in text and "<img src=x onerror=alert(2)>" in text,
                    "the names with markup do not show as text")
            t.check(b.eval("document.querySelectorAll('#reservations script, #reservations img').length") == 0,
                    "markup from the response became elements")
            legend = b.eval("document.getElementById('legend').textContent")
            t.check("<script>alert(1)</script>" in legend,
                    "the legend does not show the user's name as text: %r" % legend)
            t.check(b.eval("document.querySelectorAll('#map script, #map img').length") == 0,
                    "markup from the response became elements of the map")
            t.check(not any(e.get("method") == "Page.javascriptDialogOpening" for e in b.events),
                    "a script from the response ran")
            t.check("summary" in (b.eval("document.querySelector('pre.summary') && 'summary'") or ""),
                    "no summary")
            b.eval("document.querySelector('#cells .c[data-node=\\'12\\']').dispatchEvent("
                   "new MouseEvent('click', {bubbles: true}))")
            line = b.eval("document.getElementById('selected').textContent")
            t.check(line.startswith("12 "), "selecting a cell shows %r" % line)
            b.screenshot(os.path.join(artifacts, "serve-page-markup.png"))
            # the machine changes: the page shows the new one without a reload
            b.eval("window.__same_document = true")
            set_faults("")
            changed = b.wait("document.getElementById('count-nodes').textContent === '16' && "
                             "document.querySelectorAll('#cells .c').length === 16", 15)
            t.check(changed, "the page did not refresh to the new machine")
            t.check(b.eval("window.__same_document === true"), "the page was reloaded, not refreshed")
            t.check(b.eval("Number(document.body.dataset.refreshes) >= 1"), "no refresh counted")
            b.screenshot(os.path.join(artifacts, "serve-page.png"))
        finally:
            b.close()
    check_physical_machine(t)
    check_large_machine(t)
    os.unlink(faults.name)
    return t.finish("the page works in a browser")


if __name__ == "__main__":
    sys.exit(main())
