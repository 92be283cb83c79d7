"""What the service tests share: a basil serve started on a free loopback
port against basil-sim, asked over HTTP, and stopped with SIGTERM."""
import http.client
import os
import re
import signal
import socket
import subprocess
import tempfile
import time


class Service:
    """basil serve ARGS with ENV; the port is the one the kernel chose, read
    from the line the service logs at start."""

    def __init__(self, basil, args=(), env=None, listen="127.0.0.1:0", wait_fetch=True):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            [basil, "serve", "--listen", listen] + list(args),
            stdout=subprocess.DEVNULL, stderr=self.log, env=env, start_new_session=True)
        self.host, self.port = self._address()
        if wait_fetch:
            self.wait_for(lambda: self.get("/healthz")[0] == 200, 20, "a first fetch")

    def _address(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            m = re.search(r"serving on http://(\[[^]]*\]|[0-9.]+):([0-9]+)/", self.stderr())
            if m:
                return m.group(1).strip("[]"), int(m.group(2))
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("basil serve did not start: " + self.stderr())

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None, timeout=10):
        """(status, headers as a dict of lower-case names, body bytes)."""
        c = self.connection(timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def raw(self, data, timeout=5):
        """Sends bytes as they are; what came back before the service closed
        the connection or the time ran out."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as s:
            s.sendall(data)
            got = b""
            try:
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    got += piece
            except socket.timeout:
                pass
            return got

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_for(self, test, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if test():
                    return
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.1)
        raise AssertionError("no %s within %s s; log:\n%s" % (what, seconds, self.stderr()))

    def stop(self, seconds=15):
        """SIGTERM; the exit status (None if it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return None

    def group_left(self, grace=3.0):
        """Processes left in the service's session after it ended, once a
        client already told to end has had `grace` seconds to do so (an
        instrumented one takes a while)."""
        deadline = time.monotonic() + grace
        while True:
            out = subprocess.run(["ps", "-o", "pid=,comm=", "-s", str(self.proc.pid)],
                                 capture_output=True, text=True).stdout
            left = [line.strip() for line in out.splitlines() if line.strip()]
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Checks:
    """Failures gathered, so that one run reports every broken behaviour."""

    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def finish(self, success):
        for f in self.failures:
            print("FAIL:", f)
        if not self.failures:
            print(success)
        return 1 if self.failures else 0


def free_port():
    """A loopback port that was free a moment ago, for programs that must
    be told theirs."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FaultsFile:
    """The fault hooks basil-sim reads at every run, from a file that a
    test switches between fetches (atomically, so a run reads the old text
    or the new, whole)."""

    def __init__(self):
        f = tempfile.NamedTemporaryFile("w", suffix=".faults", delete=False)
        f.close()
        self.name = f.name

    def set(self, text):
        with open(self.name + ".new", "w") as f:
            f.write(text)
        os.replace(self.name + ".new", self.name)


def sim_env(machine, faults):
    """The environment of a service whose client is basil-sim."""
    return dict(os.environ, BASIL_SIM_MACHINE=machine, TZ="UTC",
                BASIL_SIM_FAULTS_FILE=faults.name)
