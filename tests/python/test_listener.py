"""The network listener from Python: Page.listen, NetworkListener and the packets it captures,
against a headless Chromium and the fixture server."""

import inspect
import json
import os
import signal
import socket
import threading
import time
import urllib.parse

import pytest

import quorvale_rs
from quorvale_rs import NetworkListener, NetworkPacket, NetworkRequest, NetworkResponse

from conftest import launch_browser, processes_mentioning, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "fixtures"))
API_BODY = b'{"items": [1, 2, 3], "name": "data"}'
NOT_ENOUGH = "listener did not capture enough packets in time"


@pytest.fixture
def page(browser, server):
    p = browser.new_page()
    yield p
    try:
        p.close()
    except RuntimeError:
        pass  # the test closed it


def fetcher(server, *paths, abort=(), **query):
    """The fixture page that fetches `paths` at once when loaded (query: m=method, body=...)."""
    q = [("f", p) for p in paths] + [("abort", p) for p in abort] + list(query.items())
    return server.url("/listener/fetch.html?" + urllib.parse.urlencode(q))


def outcomes(page):
    assert wait_until(lambda: page.title() == "done")
    return json.loads(page.find("#out").text())


def redirect_to(path):
    return "/redirect/302?" + urllib.parse.urlencode({"to": path})


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_classes_sit_in_the_module_order_and_cannot_be_made():
    names = quorvale_rs.__all__
    order = ["DocumentElement", "NetworkListener", "NetworkPacket", "NetworkRequest", "NetworkResponse"]
    assert [n for n in names if n in order] == order
    assert names.index("NetworkResponse") == names.index("DocumentElement") + 4
    for cls in (NetworkListener, NetworkPacket, NetworkRequest, NetworkResponse):
        with pytest.raises(TypeError):
            cls()


def test_fetch_gives_request_and_response_with_body_and_params(page, server):
    listener = page.listen()
    assert isinstance(listener, NetworkListener) and listener is not page.listen()
    assert listener.is_listening is False
    listener.start(targets=["/api/data"])
    assert listener.is_listening is True
    page.goto(fetcher(server, "/api/data?x=1&y=a+b&x=3"))
    packet = listener.wait(10000)
    assert isinstance(packet, NetworkPacket)
    assert packet.url == server.url("/api/data?x=1&y=a+b&x=3")
    assert packet.method == "GET"
    assert packet.resource_type == "Fetch"
    assert packet.is_failed is False

    request = packet.request
    assert isinstance(request, NetworkRequest) and request is not packet.request
    assert request.url == packet.url and request.method == "GET"
    assert request.params == {"x": "3", "y": "a b"}  # a later pair replaces an earlier one
    assert request.post_data is None
    # The extra info's wire headers are merged in beside the page's own.
    assert "Host" in request.headers or "host" in request.headers
    assert "User-Agent" in request.headers

    response = packet.response
    assert isinstance(response, NetworkResponse)
    assert response.url == packet.url
    assert response.status == 200 and isinstance(response.status, int)
    assert response.status_text == "OK"
    assert response.mime_type == "application/json"
    assert response.headers["Content-Type"] == "application/json"
    assert response.headers["Content-Length"] == str(len(API_BODY))
    assert response.body == API_BODY
    assert outcomes(page)["/api/data?x=1&y=a+b&x=3"]["status"] == 200


def test_start_returns_once_subscribed_so_the_document_is_seen(page, server):
    listener = page.listen()
    listener.start(["/listener/fetch.html"])
    page.goto(fetcher(server))
    packet = listener.wait(10000)
    assert packet.resource_type == "Document"
    assert packet.response.mime_type == "text/html"
    assert b"AbortController" in packet.response.body
    assert packet.request.params == {}


def test_methods_filter_post_data_and_put(page, server):
    listener = page.listen()
    listener.start(["/echo"])
    page.goto(fetcher(server, "/echo/post", m="POST", body="a=1&b=two"))
    packet = listener.wait(10000)
    assert packet.method == "POST"
    assert packet.request.post_data == "a=1&b=two"
    assert json.loads(packet.response.body)["body"] == "a=1&b=two"

    # PUT is not among the default methods.
    page.goto(fetcher(server, "/echo/put", m="PUT", body="x"))
    assert outcomes(page)["/echo/put"]["status"] == 200
    with pytest.raises(RuntimeError) as err:
        listener.wait(300)
    assert err.value.kind == "timeout"
    assert str(err.value).endswith(NOT_ENOUGH)

    listener.start(methods=[])  # the target filter stays
    page.goto(fetcher(server, "/echo/put", m="PUT", body="x"))
    packet = listener.wait(10000)
    assert packet.method == "PUT" and packet.request.post_data == "x"

    # A body that is not all UTF-8 is its text, not the Base64 the browser hands it over in;
    # what a str cannot hold shows as U+FFFD.
    page.goto(fetcher(server, "/echo/bytes", m="POST", hex="6e616d653d636166e92031"))
    packet = listener.wait(10000)
    assert packet.request.post_data == "name=caf\ufffd 1"
    assert json.loads(packet.response.body)["body"] == "name=caf\xe9 1"


def test_a_post_keeps_its_body_on_the_packet_of_a_redirect_hop_and_of_a_failure(page, server):
    # A form posted and answered with a redirect, and a post whose connection broke: neither
    # request finishes loading, and the browser has nothing to ask for afterwards.
    listener = page.listen()
    listener.start(["/redirect/", "/api/final", "/hangup"], methods=[])
    for code, then in (("303", "GET"), ("307", "POST")):
        chain = "/redirect/" + code + "?" + urllib.parse.urlencode({"to": "/api/final"})
        page.goto(fetcher(server, chain, m="POST", body="user=ann&csrf=t0k"))
        assert outcomes(page)[chain]["status"] == 200
        hop, final = listener.wait(10000), listener.wait(10000)
        assert (hop.method, hop.response.status, hop.request.post_data) == ("POST", int(code), "user=ann&csrf=t0k")
        assert (final.method, final.request.post_data) == (then, "user=ann&csrf=t0k" if then == "POST" else None)
    page.goto(fetcher(server, "/hangup", m="POST", hex="6e3d636166e9"))
    assert "error" in outcomes(page)["/hangup"]
    packet = listener.wait(10000)
    assert packet.is_failed and packet.request.post_data == "n=caf\ufffd"


def test_redirect_chain_gives_one_packet_per_hop_in_order(page, server):
    listener = page.listen()
    listener.start(["/redirect/", "/api/final"])
    chain = redirect_to(redirect_to("/api/final"))
    page.goto(fetcher(server, chain))
    assert outcomes(page)[chain]["status"] == 200
    hops = [listener.wait(10000) for _ in range(3)]
    assert [p.url for p in hops] == [server.url(chain), server.url(redirect_to("/api/final")),
                                     server.url("/api/final")]
    assert [p.response.status for p in hops] == [302, 302, 200]
    assert [p.response.status_text for p in hops] == ["Found", "Found", "OK"]
    assert hops[0].response.headers["Location"] == redirect_to("/api/final")
    assert hops[0].response.body is None and hops[1].response.body is None
    assert hops[2].response.body == API_BODY
    with pytest.raises(RuntimeError):
        listener.wait(0)


def test_failed_and_cancelled_requests(page, server):
    listener = page.listen()
    refused = f"http://127.0.0.1:{closed_port()}/nothing"
    listener.start([refused, "/delay/"])
    page.goto(fetcher(server, refused, abort=["/delay/3000"]))
    got = outcomes(page)
    assert "error" in got[refused] and got["/delay/3000"]["error"] == "AbortError"
    packets = {p.url: p for p in (listener.wait(10000), listener.wait(10000))}
    failed = packets[refused]
    assert failed.is_failed is True and failed.response is None
    assert failed.method == "GET"
    cancelled = packets[server.url("/delay/3000")]
    assert cancelled.is_failed is True and cancelled.response is None

    # The browser reports nothing more of a fetch that navigating away cancelled.
    page.goto(fetcher(server, "/delay/3001"))
    page.goto(server.url("/hello.html"))
    left = listener.wait(10000)
    assert left.url == server.url("/delay/3001")
    assert left.is_failed is True and left.response is None


def test_answers_without_a_body_are_no_failures_when_the_page_leaves_them_unread(page, server):
    # The browser reports such a fetch() cancelled, though its whole answer had come.
    listener = page.listen()
    listener.start(["/status/", "/body"], methods=[])
    for method, path, status in (("GET", "/status/204", 204), ("DELETE", "/status/204", 204),
                                 ("HEAD", "/body?text=xyz", 200), ("GET", "/body?text=", 200)):
        page.goto(fetcher(server, path, m=method, unread=1))
        assert outcomes(page)[path]["status"] == status
        packet = listener.wait(10000)
        assert (packet.method, packet.is_failed, packet.response.status) == (method, False, status)
        assert packet.response.body == b""


def test_binary_body_equals_the_file(page, server):
    listener = page.listen()
    listener.start(["pixel.png"])
    page.goto(server.url("/listener/assets.html"))
    packet = listener.wait(10000)
    assert packet.resource_type == "Image"
    assert packet.response.mime_type == "image/png"
    with open(os.path.join(FIXTURES, "listener", "pixel.png"), "rb") as f:
        assert packet.response.body == f.read()


def test_large_and_unread_bodies(page, server):
    """A 40 MiB body comes whole; a body the page never reads (Chromium stops loading it once
    its buffer for it is full, and never reports the load finished) still comes, with its
    status, once it has been quiet for a few seconds."""
    big, huge = 40 << 20, 64 << 20
    listener = page.listen()
    listener.start(resource_types=["fetch"])
    page.goto(server.url(f"/listener/bodies.html?read=/stream/{big}"))
    packet = listener.wait(30000)
    assert packet.response.status == 200
    body = packet.response.body
    assert len(body) == big and body.count(b"x") == big
    assert wait_until(lambda: page.title() == f"done read {big}")

    page.goto(server.url(f"/listener/bodies.html?unread=/stream/{huge}"))
    assert wait_until(lambda: page.title() == "done unread 200")
    packet = listener.wait(30000)
    assert packet.url == server.url(f"/stream/{huge}")
    assert packet.is_failed is False
    assert packet.is_unfinished is True
    assert packet.response.status == 200
    assert packet.response.body is None


def test_bodies_that_pause_arrive_whole(page, server):
    """A body that stops for longer than the listener's quiet period (half of it, then 4.5 s
    of nothing) and a long poll whose headers come at once and its body after 10 s each come
    whole, once their loading has finished."""
    paused, poll = "/pause/2000?at=1000&ms=4500", "/pause/6?at=0&ms=10000"
    listener = page.listen()
    listener.start(resource_types=["fetch"])
    page.goto(server.url("/listener/bodies.html?" + urllib.parse.urlencode([("read", paused), ("read", poll)])))
    packets = {p.url: p for p in (listener.wait(20000), listener.wait(20000))}
    assert wait_until(lambda: page.title() == "done read 2000 read 6")
    for path, size in ((paused, 2000), (poll, 6)):
        packet = packets[server.url(path)]
        assert packet.is_unfinished is False
        assert packet.response.body == b"x" * size


def test_a_body_that_breaks_off_is_a_failure_not_a_short_body(page, server):
    cut, short = "/chunked/5000?cut=1", "/stall/100?ms=200"
    listener = page.listen()
    listener.start(resource_types=["fetch"])
    for path in (cut, short):
        page.goto(server.url("/listener/bodies.html?" + urllib.parse.urlencode([("read", path)])))
        packet = listener.wait(10000)
        assert packet.url == server.url(path)
        assert (packet.is_failed, packet.response.status, packet.response.body) == (True, 200, None), path


def test_regex_targets_and_a_refused_pattern(page, server):
    listener = page.listen()
    listener.start(["\\.css$"], True)
    page.goto(server.url("/listener/assets.html"))
    packet = listener.wait(10000)
    assert packet.url == server.url("/listener/style.css")
    assert packet.resource_type == "Stylesheet"
    assert packet.response.body == b"h1 { color: rgb(255, 0, 0); }\n"
    with pytest.raises(RuntimeError):
        listener.wait(300)  # neither the page nor the image

    with pytest.raises(RuntimeError) as err:
        listener.start(["("], True)
    assert err.value.kind == "browser_operation"
    assert "invalid listener regex `(`: " in str(err.value)
    assert listener.is_listening is True
    page.refresh()
    assert listener.wait(10000).url == server.url("/listener/style.css")


def test_resource_type_filter_ignores_case(page, server):
    listener = page.listen()
    listener.start(resource_types=["stylesheet", "IMAGE"])
    page.goto(server.url("/listener/assets.html"))
    types = sorted(listener.wait(10000).resource_type for _ in range(2))
    assert types == ["Image", "Stylesheet"]
    with pytest.raises(RuntimeError):
        listener.wait(300)  # not the document


def test_waits_stop_and_the_tab_closing(page, server):
    listener = page.listen()
    with pytest.raises(RuntimeError) as err:
        listener.wait(1000)  # never started: at once
    assert err.value.kind == "browser_operation"
    assert str(err.value).endswith("listener is not running")

    listener.start()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        listener.wait(0)
    assert time.monotonic() - started < 10
    assert err.value.kind == "timeout" and str(err.value).endswith(NOT_ENOUGH)

    # An untimed wait lets other threads run, and a stop from one of them wakes it.
    outcome = {}

    def waiter():
        try:
            outcome["packet"] = listener.wait()
        except RuntimeError as e:
            outcome["error"] = e
            outcome["at"] = time.monotonic()

    thread = threading.Thread(target=waiter)
    thread.start()
    time.sleep(0.2)
    stopped_at = time.monotonic()
    listener.stop()
    thread.join(5)
    assert not thread.is_alive()
    assert outcome["error"].kind == "timeout"
    assert outcome["at"] - stopped_at < 1.0
    assert listener.is_listening is False
    with pytest.raises(RuntimeError) as err:
        listener.wait(0)
    assert str(err.value).endswith("listener is not running")
    listener.stop()  # twice is fine

    listener.start()
    listener.clear()
    assert listener.is_listening is True
    page.close()
    assert wait_until(lambda: listener.is_listening is False)
    with pytest.raises(RuntimeError) as err:
        listener.wait()
    assert str(err.value).endswith("listener is not running")


def test_what_was_captured_before_the_tab_closed_is_still_handed_out(page, server):
    listener = page.listen()
    listener.start(["/api/"])
    page.goto(fetcher(server, "/api/one", "/api/two"))
    outcomes(page)
    page.close()
    assert wait_until(lambda: listener.is_listening is False)
    assert sorted(listener.wait(0).url for _ in range(2)) == [server.url("/api/one"), server.url("/api/two")]
    with pytest.raises(RuntimeError) as err:
        listener.wait()
    assert err.value.kind == "browser_operation" and str(err.value).endswith("listener is not running")


def test_a_wait_on_a_browser_that_died_fails_as_every_call_on_it_does(tmp_path, server):
    # Not a time-out: a caller that tries again on one would try again on a dead browser.
    b = launch_browser(tmp_path)
    try:
        page = b.new_page()
        listener = page.listen()
        listener.start()

        def the_browser(pid):  # started by us (as the launcher's watchdog shell is), and no helper
            with open(f"/proc/{pid}/stat") as stat, open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                return parent == os.getpid() and b"chrom" in cmdline.read().split(b"\0")[0]

        [pid] = [p for p in processes_mentioning(str(tmp_path)) if the_browser(p)]
        killer = threading.Timer(0.3, os.kill, (pid, signal.SIGKILL))
        killer.start()
        with pytest.raises(RuntimeError) as during:
            listener.wait(20000)  # the interpreter lock is let go while it waits
        killer.join()
        with pytest.raises(RuntimeError) as after:
            listener.wait(20000)
        with pytest.raises(RuntimeError) as other:
            page.url()
        for err in (during, after, other):
            assert err.value.kind == "page_operation", str(err.value)
            assert str(err.value).endswith("connection closed"), str(err.value)
    finally:
        try:
            b.close()
        except RuntimeError:
            pass  # it was killed


def test_argument_conversions(page):
    listener = page.listen()
    with pytest.raises(TypeError) as err:
        listener.start("x")
    assert str(err.value) == "argument 'targets': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as err:
        listener.start(None, False, "GET")
    assert str(err.value) == "argument 'methods': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError):
        listener.start(["x"], None)
    # A method or resource type no request has would keep nothing at all.
    for kwargs, text in (({"resource_types": ["Stylesheets"]}, "unknown resource type `Stylesheets`"),
                         ({"resource_types": [""]}, "unknown resource type ``"),
                         ({"resource_types": ["xhr", " XHR"]}, "unknown resource type ` XHR`"),
                         ({"methods": ["GET", ""]}, "`` is not an HTTP method name"),
                         ({"methods": ["GET "]}, "`GET ` is not an HTTP method name")):
        with pytest.raises(ValueError) as err:
            listener.start(**kwargs)
        assert text in str(err.value)
    assert listener.is_listening is False  # nothing reached the core
    listener.start(("x",))
    assert listener.is_listening is True
    with pytest.raises(OverflowError):
        listener.wait(-1)
    with pytest.raises(TypeError):
        listener.wait(1.5)
    assert str(inspect.signature(listener.start)) == "(targets=None, is_regex=False, methods=None, resource_types=None)"
    assert str(inspect.signature(listener.wait)) == "(timeout_ms=None)"
    listener.stop()


def test_concurrent_fetches_each_packet_once(page, server):
    listener = page.listen()
    listener.start(["/echo?i="])
    paths = [f"/echo?i={n}" for n in range(50)]
    got = []
    lock = threading.Lock()

    def take():
        while True:
            try:
                p = listener.wait()
            except RuntimeError:
                return  # stopped
            with lock:
                got.append(p)

    threads = [threading.Thread(target=take) for _ in range(2)]
    for t in threads:
        t.start()
    page.goto(fetcher(server, *paths))
    assert len(outcomes(page)) == 50
    assert wait_until(lambda: len(got) >= 50)
    time.sleep(0.2)  # room for a packet too many to show up
    listener.stop()
    for t in threads:
        t.join(5)
    assert len(got) == 50
    by_n = {}
    for p in got:
        n = p.request.params["i"]
        assert json.loads(p.response.body)["path"] == f"/echo?i={n}"
        by_n[n] = p
    assert sorted(by_n, key=int) == [str(n) for n in range(50)]
