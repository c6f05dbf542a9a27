"""The fixture server itself: what other tests rely on."""

import json
import ssl
import urllib.error
import urllib.request

import pytest

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fetch(url, data=None, method=None, context=None):
    o = opener if context is None else urllib.request.build_opener(
        urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context))
    req = urllib.request.Request(url, data=data, method=method)
    try:
        with o.open(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_echo_and_log(server):
    status, body = fetch(server.url("/echo/x?a=1"), data=b"payload", method="PUT")
    assert status == 200
    echoed = json.loads(body)
    assert echoed["method"] == "PUT" and echoed["path"] == "/echo/x?a=1" and echoed["body"] == "payload"
    log = server.requests()
    assert [(r["method"], r["path"], r["body"]) for r in log] == [("PUT", "/echo/x?a=1", "payload")]


def test_flaky_counts_per_key_and_reset(server):
    assert [fetch(server.url("/flaky/k?fail=2"))[0] for _ in range(3)] == [503, 503, 200]
    server.reset()
    assert fetch(server.url("/flaky/k?fail=1"))[0] == 503


def test_files_and_other_host(server):
    assert fetch(server.url("/hello.txt")) == (200, b"hello from a file\n")
    assert fetch(server.url("/../conftest.py"))[0] == 404
    assert fetch(server.other_url("/hello.txt"))[0] == 200
    assert server.requests()[-1]["server"].startswith("127.0.0.2:")


def test_tls_variants(server):
    ctx = ssl.create_default_context(cafile=server.cert("ca.pem"))
    assert fetch(server.https_url("/status/204"), context=ctx)[0] == 204
    with pytest.raises(OSError):  # refused at handshake or at the first read (TLS 1.3)
        fetch(server.mtls_url("/status/200"), context=ctx)
    ctx.load_cert_chain(server.cert("client.pem"), server.cert("client.key"))
    assert fetch(server.mtls_url("/status/200"), context=ctx)[0] == 200
