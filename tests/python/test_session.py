"""Session and Response as Python sees them, against the fixture server.

A Session made from Python keeps the default retry policy (three more attempts, 2 s apart), so
every failing request would sit through 6 s of pauses: the failure paths (retries, refused
connections, certificate errors, failed statuses, redirects to other schemes) are tested in
tests/cpp/session, where the retry settings can be set."""

import inspect
import json
import os
import subprocess
import sys

import pytest

import quorvale_rs

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def header(entry, name):
    values = [v for k, v in entry["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


@pytest.fixture
def session():
    return quorvale_rs.Session()


def test_conversion_errors(session):
    with pytest.raises(TypeError):
        quorvale_rs.Session(1)
    with pytest.raises(TypeError):
        quorvale_rs.Session(timeout=1)
    with pytest.raises(TypeError, match="argument 'timeout_secs'"):
        session.set_timeout(1.5)
    with pytest.raises(OverflowError):
        session.set_timeout(-1)
    with pytest.raises(TypeError, match="argument 'verify'"):
        session.set_verify(1)
    with pytest.raises(TypeError):
        session.set_max_redirects()
    with pytest.raises(TypeError, match="argument 'url'"):
        session.get(b"http://127.0.0.1/")
    session.set_max_redirects(None)
    session.set_timeout(0)
    with pytest.raises(TypeError):
        quorvale_rs.Response()
    assert quorvale_rs.Session.__text_signature__ == "()"
    assert str(inspect.signature(quorvale_rs.Session)) == "()"


def test_timeout_extremes(server, session):
    session.set_timeout(2**64 - 1)
    assert session.get(server.url("/status/204")).status_code == 204


def test_referer_rules(server, session):
    session.get(server.url("/echo/first?q=1"))
    session.get(server.url("/redirect/302?to=/echo/landed%3Fz%3D2"))
    session.get(server.url("/echo/third"))
    session.set_header("REFERER", "")
    session.get(server.url("/echo/fourth"))
    log = server.requests()
    assert header(log[0], "Referer") == f"http://127.0.0.1:{server.port}"
    assert header(log[1], "Referer") == server.url("/echo/first?q=1")
    # the previous response's final URL, after its redirect
    assert header(log[3], "Referer") == server.url("/echo/landed?z=2")
    assert header(log[4], "Referer") is None
    # Another origin (another host name for the same server) sees only where the request came from.
    other = quorvale_rs.Session()
    other.get(server.url("/echo/secret?token=abc"))
    other.get(f"http://localhost:{server.port}/echo/elsewhere")
    assert header(server.requests()[-1], "Referer") == f"http://127.0.0.1:{server.port}/"
    # So does another origin that a redirect leads to.
    other.get(server.url("/echo/secret?token=abc"))
    other.get(server.url(f"/redirect/302?to=http://localhost:{server.port}/echo/after"))
    hops = server.requests()[-2:]
    assert header(hops[0], "Referer") == server.url("/echo/secret?token=abc")
    assert header(hops[1], "Referer") == f"http://127.0.0.1:{server.port}/"


def test_redirect_cookies_per_hop_and_nothing_sensitive_crosses(server, session):
    target = server.url("/echo/after")
    r = session.get(server.url("/redirect/302?cookie=hop%3D1%3B%20Path%3D%2F&to=") + target)
    assert r.url == target
    assert header(json.loads(r.text), "Cookie") == "hop=1"

    other = server.other_url("/echo/other")
    session.set_header("Authorization", "Bearer secret")
    session.set_header("Cookie", "mine=1")
    # in place of the jar's, whose cookies are still kept
    session.get(server.url("/set-cookie?c=later%3D2%3B%20Path%3D%2F"))
    assert header(json.loads(session.get(target).text), "Cookie") == "mine=1"
    session.get(server.other_url("/set-cookie?c=there%3D3"))
    r = session.get(server.url("/redirect/302?to=") + other)
    echoed = json.loads(r.text)
    assert header(echoed, "Authorization") is None
    assert header(echoed, "Cookie") == "there=3"


def test_redirect_limits_and_methods(server, session):
    session.set_max_redirects(0)
    r = session.get(server.url("/redirect/302?to=/echo"))
    assert r.status_code == 302 and r.is_success()
    # one hop past the limit is a failure, not the last redirect handed back
    session.set_max_redirects(1)
    with pytest.raises(RuntimeError) as info:
        session.post(server.url("/redirect/302?to=%2Fredirect%2F302%3Fto%3D%2Fecho"))
    assert info.value.kind == "http" and "too many redirects" in str(info.value)
    session.set_max_redirects(None)
    # an empty Location leads nowhere: the 302 is the answer, asked for once
    server.reset()
    assert session.get(server.url("/redirect/302?to=")).status_code == 302
    assert len(server.requests()) == 1
    see_other = json.loads(session.post_body(server.url("/redirect/303?to=/echo"), "data").text)
    assert see_other["method"] == "GET" and see_other["body"] == ""
    temporary = json.loads(session.post_body(server.url("/redirect/307?to=/echo"), "data").text)
    assert temporary["method"] == "POST" and temporary["body"] == "data"


def test_methods_and_header_merge(server, session):
    session.set_header("X-Token", "one")
    session.set_header("x-token", "two")
    session.set_user_agent("agent/1")
    for name in ("post", "put", "delete", "patch", "options"):
        r = getattr(session, name)(server.url("/echo"))
        assert json.loads(r.text)["method"] == name.upper()
    head = session.head(server.url("/bytes/64"))
    assert head.status_code == 200 and head.content == b""
    entry = server.requests()[0]
    assert [v for k, v in entry["headers"] if k.lower() == "x-token"] == ["two"]
    assert [k for k, v in entry["headers"] if k.lower() == "x-token"] == ["x-token"]
    assert header(entry, "User-Agent") == "agent/1"


def test_response_properties_and_decoding(server, session):
    r = session.get(server.url("/body?ct=text/plain;%20charset=%22ISO-8859-1%22&hex=e980"))
    assert r.text == "é€" and r.content == b"\xe9\x80"
    r = session.get(server.url("/body?hex=61ff62"))
    assert r.text == "a\ufffdb" and r.url == server.url("/body?hex=61ff62")
    assert session.get(server.url("/status/399")).is_success()
    session.set_header("Accept-Encoding", "gzip")
    assert session.get(server.url("/encoded/gzip?text=h%C3%A9")).text == "hé"


def test_coded_body_cut_short_is_no_response(server, session):
    # the Content-Length counts what is sent: only the coded stream shows the body is not whole
    text = "a%20line%20of%20text%0A" * 50
    for coding in ("gzip", "deflate"):
        with pytest.raises(RuntimeError) as info:
            session.get(server.url(f"/encoded/{coding}?text={text}&cut=4"))
        assert info.value.kind == "http" and "cut short" in str(info.value)
        assert session.get(server.url(f"/encoded/{coding}?text={text}")).text == "a line of text\n" * 50


def test_a_body_that_breaks_off_is_no_response(server, session):
    # chunked without its closing chunk, and fewer bytes than the Content-Length said
    for path in ("/chunked/5000?cut=1", "/stall/100?ms=0"):
        with pytest.raises(RuntimeError) as info:
            session.get(server.url(path))
        assert info.value.kind == "http" and "transfer closed" in str(info.value), path
    assert session.get(server.url("/chunked/5000")).content == b"x" * 5000


# A child process whose address space is capped a little above what it uses at the start: each
# address given fails (its kind and message a line); then the descriptors the last one left
# open, and the session's answer as before.
OUT_OF_MEMORY_CHILD = r"""
import os, resource, sys, quorvale_rs
small, big = sys.argv[1], sys.argv[2:]
session = quorvale_rs.Session()
session.set_timeout(60)
session.get(small)  # connections, threads and buffers exist before the cap
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
for address in big:
    descriptors = len(os.listdir("/proc/self/fd"))
    try:
        session.get(address)
        print("returned")
    except RuntimeError as e:
        print(e.kind, e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(len(os.listdir("/proc/self/fd")) - descriptors, session.get(small).text.strip())
"""


def test_what_does_not_fit_in_memory_fails_and_the_session_goes_on(server, tmp_path):
    # A body or local file larger than memory raised MemoryError. After a body, thrown through
    # libcurl, the session's connection handle stayed broken ("Failed initialization" for every
    # later request); after a file, its descriptor stayed open.
    sparse = tmp_path / "sparse.bin"
    with open(sparse, "wb") as f:
        f.truncate(8 << 30)
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, server.url("/hello.txt"),
                          server.url("/stream/100000000000"), str(sparse)],
                         capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stderr
    body, local, after = run.stdout.splitlines()
    assert body.startswith("http ") and body.endswith(": the response does not fit in memory"), body
    assert local == f"io io error: failed to read session local file {sparse}: Cannot allocate memory"
    assert after == "0 hello from a file"


def test_stream_leaves_body_unread(server, session):
    session.set_stream(True)
    r = session.get(server.url("/hello.txt"))
    assert r.status_code == 200 and r.text == "" and r.content == b""


def test_local_files(tmp_path, monkeypatch, session):
    monkeypatch.chdir(ROOT)
    r = session.get("tests/fixtures/hello.txt")
    assert r.status_code == 200 and r.text == "hello from a file\n"
    assert r.url == "file://" + os.path.join(ROOT, "tests/fixtures/hello.txt")
    assert session.get("file://localhost" + os.path.join(ROOT, "tests/fixtures/hello.txt")).status_code == 200

    with pytest.raises(RuntimeError) as info:
        session.get(str(tmp_path))
    assert info.value.kind == "io"
    assert str(info.value).startswith("io error: failed to read session local file ")
    # a FIFO without a writer would block the read for good, a device never end
    os.mkfifo(tmp_path / "fifo")
    for special in (str(tmp_path / "fifo"), "/dev/zero"):
        with pytest.raises(RuntimeError) as info:
            session.get(special)
        assert info.value.kind == "io" and str(info.value).endswith(": not a regular file"), special
    with pytest.raises(RuntimeError) as info:
        session.get("file://otherhost/x")
    assert info.value.kind == "io" and str(info.value) == "io error: invalid file url: file://otherhost/x"
    # the system reads a path only up to a NUL: such a text names no file, not the one before it
    session.set_timeout(1)
    with pytest.raises(RuntimeError) as info:
        session.get("tests/fixtures/hello.txt\0.secret")
    assert info.value.kind == "http"


def test_tls_self_signed_with_verify_off(server, session):
    session.set_verify(False)
    assert session.get(server.https_url("/status/200")).status_code == 200


def test_document_shares_the_response(server, session):
    r = session.get(server.url("/hello.html"))
    doc = r.document
    assert doc is not r.document
    assert doc.html == r.text
    assert doc.find("#greeting").text() == "Hello, fixture"


def test_redirect_to_a_refused_scheme_fails_at_the_first_answer(server, session):
    # not after three more attempts and their pauses
    server.reset()
    with pytest.raises(RuntimeError) as info:
        session.get(server.url("/redirect/302?to=file:///etc/hostname"))
    assert info.value.kind == "http"
    assert 'redirect to a URL scheme that is not allowed: "file"' in str(info.value)
    assert len(server.requests()) == 1


def test_a_header_that_would_start_another_is_refused_where_it_is_set(server, session):
    session.set_header("X-Inj", "kept")
    server.reset()
    # (a NUL never gets this far: the argument is refused as a text)
    for name, value in [("X-Inj", "a\r\nX-Evil: 1"), ("X-Inj", "a\nb"), ("X-Inj\r\nX-Evil", "1")]:
        with pytest.raises(RuntimeError) as info:
            session.set_header(name, value)
        assert info.value.kind == "invalid_input", (name, value)
    with pytest.raises(RuntimeError) as info:
        session.set_user_agent("agent\r\nX-Evil: 1")
    assert info.value.kind == "invalid_input"
    assert server.requests() == []
    echoed = json.loads(session.get(server.url("/echo")).text)
    assert [v for k, v in echoed["headers"] if k == "X-Inj"] == ["kept"]
    assert header(echoed, "X-Evil") is None


def test_the_time_out_covers_the_retries(server, session):
    # one attempt uses the second up; none follows it (not four seconds and three pauses)
    session.set_timeout(1)
    server.reset()
    with pytest.raises(RuntimeError) as info:
        session.get(server.url("/delay/3000"))
    assert info.value.kind == "http" and " timed out" in str(info.value)
    assert len(server.requests()) == 1
