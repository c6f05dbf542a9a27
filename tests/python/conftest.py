"""Shared pytest fixtures: the fixture HTTP server (see fixture_server.py) in its own process,
and a headless browser per test module."""

import contextlib
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


class FixtureServer:
    """Handle on the running fixture server: URLs, the request log and a reset."""

    def __init__(self, info):
        self.info = info
        self.port = info["http"]
        self.other_port = info.get("other")
        self.https_port = info.get("https")
        self.mtls_port = info.get("mtls")
        self.certs = info.get("certs")
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def other_url(self, path="/"):
        """The same server seen as another host (127.0.0.2)."""
        if self.other_port is None:
            pytest.skip("127.0.0.2 is not available")
        return f"http://127.0.0.2:{self.other_port}{path}"

    def https_url(self, path="/"):
        return f"https://127.0.0.1:{self.https_port}{path}"

    def mtls_url(self, path="/"):
        return f"https://127.0.0.1:{self.mtls_port}{path}"

    def cert(self, name):
        return os.path.join(self.certs, name)

    def requests(self):
        """Every request recorded since the last reset, oldest first."""
        with self._opener.open(self.url("/__requests"), timeout=10) as r:
            return json.loads(r.read())

    def reset(self):
        with self._opener.open(self.url("/__reset"), timeout=10) as r:
            r.read()


@pytest.fixture(scope="session")
def fixture_server(tmp_path_factory):
    certs = tmp_path_factory.mktemp("certs")
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "fixture_server.py"), "--certs", str(certs)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("fixture server did not start")
        server = FixtureServer(json.loads(line))
        yield server
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def server(fixture_server):
    """The fixture server with an empty request log."""
    fixture_server.reset()
    return fixture_server


BROWSER_ARGS = ["--disable-background-networking", "--disable-component-update"]


def launch_browser(tmp_path, **kw):
    """A headless Chromium without sandbox (we run as root), its temp dirs under `tmp_path`."""
    from quorvale_rs import Browser

    return Browser.launch(headless=True, no_sandbox=True, args=BROWSER_ARGS, tmp_path=str(tmp_path), **kw)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    """One browser shared by the tests of a module."""
    b = launch_browser(tmp_path_factory.mktemp("browser"))
    yield b
    b.close()


def wait_until(condition, limit=15.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def live_threads():
    """The threads of this process but those on their way out: a thread that was joined can
    stay listed for a moment after the join returned."""
    exiting = 0x4  # the kernel's PF_EXITING
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # gone meanwhile
        # after the name: state, parent, group, session, terminal, its group, then the flags
        if not int(stat[stat.rindex(")") + 1:].split()[6]) & exiting:
            count += 1
    return count


def processes_mentioning(text):
    """Pids of the processes whose command line contains `text`."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(name))
            except OSError:
                pass
    return found


@contextlib.contextmanager
def ticking():
    """A second Python thread noting the time every 5 ms while the block runs: the list of its
    stamps shows whether it could run while a call held the interpreter."""
    stamps = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.005)

    worker = threading.Thread(target=tick)
    worker.start()
    try:
        yield stamps
    finally:
        stop.set()
        worker.join()


def open_page(browser, server, path):
    """A new tab of `browser` showing the fixture server's `path`."""
    page = browser.new_page()
    page.goto(server.url(path))
    return page
