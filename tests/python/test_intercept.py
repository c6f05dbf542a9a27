"""The request interceptor from Python: Page.intercept, NetworkInterceptor and InterceptedRequest,
against a headless Chromium and the fixture server, which records what reaches it."""

import inspect
import json
import threading
import time
import urllib.parse

import pytest

from quorvale_rs import InterceptedRequest, NetworkInterceptor

from conftest import launch_browser, wait_until


@pytest.fixture
def page(browser, server):
    p = browser.new_page()
    yield p
    try:
        p.intercept().stop()
        p.close()
    except RuntimeError:
        pass  # the test closed it


def fetcher(server, *paths, **query):
    """The fixture page that fetches `paths` once loaded (query: m=method, body=..., h=X-Page)."""
    q = [("f", p) for p in paths] + list(query.items())
    return server.url("/intercept/fetcher.html?" + urllib.parse.urlencode(q))


def outcomes(page):
    """What the fetcher page's fetches gave, once all have settled."""
    assert wait_until(lambda: page.title() == "done")
    return json.loads(page.find("#out").text())


def seen(server):
    return [r["path"] for r in server.requests()]


def wait_in_thread(icpt):
    """An untimed wait on a thread of its own; its outcome lands in the returned dict."""
    result = {}

    def waiter():
        try:
            result["value"] = icpt.wait()
        except RuntimeError as e:
            result["error"] = e

    thread = threading.Thread(target=waiter)
    thread.start()
    return thread, result


def no_longer_pending(err):
    assert err.value.kind == "browser_operation"
    assert str(err.value).endswith("` is no longer pending")
    assert "intercepted request `" in str(err.value)


def test_one_interceptor_per_page_shared_by_every_object(page):
    first, second = page.intercept(), page.intercept()
    assert isinstance(first, NetworkInterceptor) and first is not second
    with pytest.raises(RuntimeError) as err:
        first.wait(0)
    assert err.value.kind == "browser_operation"
    assert str(err.value).endswith("interceptor is not running")
    assert first.is_listening is False
    first.start(["/api/"])
    assert second.is_listening is True
    assert second.wait(0) is None
    second.stop()
    assert first.is_listening is False
    assert str(inspect.signature(first.start)) == "(targets=None, is_regex=False, methods=None, resource_types=None)"


def test_fulfil_answers_the_page_and_the_server_never_sees_it(page, server):
    icpt = page.intercept()
    icpt.start(targets=["/api/"])
    page.goto(fetcher(server, "/api/x"))
    req = icpt.wait(5000)
    assert isinstance(req, InterceptedRequest)
    assert req.url == server.url("/api/x")
    assert req.method == "GET"
    # This Chromium reports a paused fetch() as "XHR"; its Network events say "Fetch".
    assert req.resource_type in ("Fetch", "XHR")
    assert isinstance(req.headers, dict)
    req.fulfill(201, b"custom", {"Content-Type": "text/plain", "X-Test": "1"}, "Created")
    got = outcomes(page)["/api/x"]
    assert (got["status"], got["statusText"], got["text"], got["xtest"]) == (201, "Created", "custom", "1")
    assert "/api/x" not in seen(server)
    with pytest.raises(RuntimeError) as err:
        req.fulfill(200)
    no_longer_pending(err)


def test_continue_with_changes_reaches_the_server(page, server):
    icpt = page.intercept()
    icpt.start(["/api/"], methods=["post"])
    page.goto(fetcher(server, "/echo/api/p", m="POST", body="original", h="p"))
    req = icpt.wait(5000)
    assert req.method == "POST"
    headers = dict(req.headers, **{"X-Added": "yes"})
    req.continue_request(url=server.url("/echo/changed"), headers=headers, post_data="replaced")
    echo = json.loads(outcomes(page)["/echo/api/p"]["text"])
    assert echo["path"] == "/echo/changed"
    assert echo["body"] == "replaced"
    assert ["X-Added", "yes"] in echo["headers"] and ["X-Page", "p"] in echo["headers"]
    assert "/echo/api/p" not in seen(server)


def test_abort_rejects_the_fetch_and_a_second_answer_fails(page, server):
    icpt = page.intercept()
    icpt.start(["/api/"])
    page.goto(fetcher(server, "/api/gone"))
    req = icpt.wait(5000)
    assert req.abort() is None
    assert "error" in outcomes(page)["/api/gone"]
    for second in (req.abort, req.continue_request, lambda: req.fulfill(200)):
        with pytest.raises(RuntimeError) as err:
            second()
        no_longer_pending(err)
    assert "/api/gone" not in seen(server)


@pytest.mark.parametrize("answer", [lambda r: r.abort(), lambda r: r.continue_request(), lambda r: r.fulfill(200)],
                         ids=["abort", "continue", "fulfil"])
def test_a_request_the_browser_dropped_after_a_goto_gave_up_on_it_is_no_longer_pending(tmp_path, server, answer):
    # The goto runs out of time behind its own paused document, and stops its load: the browser
    # drops the request with it.
    b = launch_browser(tmp_path, page_load_timeout_secs=1, retry_times=0)
    try:
        page = b.new_page()
        icpt = page.intercept()
        icpt.start(["/pages/first.html"])
        with pytest.raises(RuntimeError) as went:
            page.goto(server.url("/pages/first.html"))
        assert went.value.kind == "timeout"
        req = icpt.wait(0)
        assert req is not None and req.url == server.url("/pages/first.html")
        with pytest.raises(RuntimeError) as err:
            answer(req)
        no_longer_pending(err)
        with pytest.raises(RuntimeError) as again:
            answer(req)
        no_longer_pending(again)
        icpt.stop()
        page.goto(server.url("/pages/second.html"))
        assert page.title() == "second"
    finally:
        b.close()


def test_stop_releases_a_taken_request_and_the_page_goes_on(page, server):
    icpt = page.intercept()
    icpt.start(["/api/"])
    page.goto(fetcher(server, "/echo/api/held"))
    req = icpt.wait(5000)
    icpt.stop()
    got = outcomes(page)["/echo/api/held"]
    assert got["status"] == 200 and json.loads(got["text"])["path"] == "/echo/api/held"
    with pytest.raises(RuntimeError) as err:
        req.continue_request()
    no_longer_pending(err)
    page.goto(server.url("/intercept/assets.html"))
    assert page.title() == "Assets"


def test_untimed_wait_lets_other_threads_run_and_stop_ends_it(page, server):
    icpt = page.intercept()
    icpt.start(["/never/"])
    t0 = time.monotonic()
    assert icpt.wait(0) is None
    assert time.monotonic() - t0 < 10
    thread, result = wait_in_thread(icpt)
    ticks = 0
    end = time.monotonic() + 0.3
    while time.monotonic() < end:  # the waiter does not hold the interpreter lock
        ticks += 1
    assert ticks > 1000 and thread.is_alive()
    icpt.stop()
    thread.join(10)
    assert not thread.is_alive()
    assert result["error"].kind == "browser_operation"
    assert str(result["error"]).endswith("interceptor stopped while waiting")


def test_closing_the_tab_ends_the_interceptor(browser, server):
    page = browser.new_page()
    icpt = page.intercept()
    icpt.start(["/api/"])
    page.goto(fetcher(server, "/api/taken"))
    taken = icpt.wait(5000)
    thread, result = wait_in_thread(icpt)
    time.sleep(0.05)
    page.close()
    thread.join(10)
    assert str(result["error"]).endswith("interceptor is not running")
    assert icpt.is_listening is False
    with pytest.raises(RuntimeError) as err:
        taken.continue_request()
    no_longer_pending(err)
    with pytest.raises(RuntimeError) as err:
        icpt.stop()  # as its docstring says: nothing is left to stop, and the tab cannot answer
    assert err.value.kind == "page_operation"


def test_two_threads_answer_parallel_fetches_each_with_its_own_body(page, server):
    icpt = page.intercept()
    icpt.start(["/api/n/"])
    paths = [f"/api/n/{n}" for n in range(20)]
    page.goto(fetcher(server, *paths))
    answered, errors, lock = [0], [], threading.Lock()

    def answer():
        while True:
            with lock:
                if answered[0] >= len(paths) or errors:
                    return
            try:
                req = icpt.wait(200)
                if req is None:
                    continue
                req.fulfill(200, b"F" + req.url.rsplit("/", 1)[1].encode())
                with lock:
                    answered[0] += 1
            except RuntimeError as e:
                errors.append(e)

    threads = [threading.Thread(target=answer) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors
    got = outcomes(page)
    assert {p: got[p]["text"] for p in paths} == {p: "F" + p.rsplit("/", 1)[1] for p in paths}


def test_bad_arguments_raise_before_anything_is_answered(page, server):
    icpt = page.intercept()
    with pytest.raises(TypeError):
        icpt.start("/api/")  # a text is not a list of texts
    for kwargs, text in (({"resource_types": ["xhr", "Ajax"]}, "unknown resource type `Ajax`"),
                         ({"methods": ["post", "P OST"]}, "`P OST` is not an HTTP method name")):
        with pytest.raises(ValueError) as err:
            icpt.start(**kwargs)
        assert text in str(err.value)
    assert icpt.is_listening is False
    with pytest.raises(RuntimeError) as err:
        icpt.start(["("], is_regex=True)
    assert err.value.kind == "browser_operation"
    assert str(err.value).endswith("invalid intercept regex `(`: missing ): (")
    icpt.start(["/api/"])
    page.goto(fetcher(server, "/api/bad"))
    req = icpt.wait(5000)
    first, second = req.headers, req.headers
    assert first == second and first is not second
    with pytest.raises(TypeError):
        req.fulfill(200, "text body")
    with pytest.raises(TypeError):
        req.continue_request(headers={"X-Number": 1})
    # The browser would put such a method into the request line as it is.
    for method in ("", "GE T", "G\u00e9T"):
        with pytest.raises(ValueError, match="is not an HTTP method name"):
            req.continue_request(method=method)
    with pytest.raises(OverflowError):
        icpt.wait(-1)
    req.fulfill(200, "text body".encode())  # still pending: the bad calls consumed nothing
    assert outcomes(page)["/api/bad"]["text"] == "text body"


def test_a_body_too_large_for_the_browser_is_refused_and_the_request_stays_pending(page, server):
    # the browser drops the whole DevTools connection on a message over 100 MiB (80 MiB in Base64)
    icpt = page.intercept()
    icpt.start(["/api/"])
    page.goto(fetcher(server, "/api/huge"))
    req = icpt.wait(5000)
    with pytest.raises(RuntimeError) as err:
        req.fulfill(200, bytes(80 << 20))
    assert err.value.kind == "page_operation" and "too large" in str(err.value)
    req.fulfill(200, b"small")
    assert outcomes(page)["/api/huge"]["text"] == "small"


def test_a_status_without_a_standard_phrase_needs_one(page, server):
    icpt = page.intercept()
    icpt.start(["/api/"])
    page.goto(fetcher(server, "/api/odd"))
    req = icpt.wait(5000)
    for phrase in (None, ""):
        with pytest.raises(RuntimeError) as err:
            req.fulfill(599, b"odd", None, phrase)
        assert err.value.kind == "page_operation" and "Invalid http status code or phrase" in str(err.value)
    req.fulfill(599, b"odd", None, "Odd")  # still pending
    got = outcomes(page)["/api/odd"]
    assert (got["status"], got["statusText"], got["text"]) == (599, "Odd", "odd")
