"""Shared pytest fixtures: the fixture HTTP server (see fixture_server.py) in its own process."""

import json
import os
import subprocess
import sys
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
