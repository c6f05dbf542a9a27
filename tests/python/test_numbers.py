"""Numbers that cannot mean anything, over every numeric parameter of the module: each is
refused before anything is sent. The calls go to a closed page, its element, a stopped listener
and interceptor and an answered request, so a refusal that came after sending would fail
differently; a launch starts nothing."""

import json
import math
import os
import urllib.parse

import pytest

import quorvale_rs
from quorvale_rs import Browser, Session

from conftest import processes_mentioning

HERE = os.path.dirname(os.path.abspath(__file__))
NAN, INF = math.nan, math.inf
NEGATIVE = "can't convert negative int to unsigned"
NARROW = "out of range integral type conversion attempted"


def overflow(name, text=NEGATIVE):
    """The OverflowError text of an integer argument of the wrong sign or size: it names the argument."""
    return f"argument '{name}': {text}"

SECONDS = "a time-out in seconds must be finite and not negative"


@pytest.fixture(scope="module")
def dead(browser, fixture_server):
    """A closed page, an element of it, its stopped listener and interceptor, and a request
    that was paused and answered already."""
    page = browser.new_page()
    page.goto(fixture_server.url("/ops/plain.html"))
    element = page.find("css:body")
    listener, interceptor = page.listen(), page.intercept()
    interceptor.start(["/api/"])
    query = urllib.parse.urlencode([("f", "/api/numbers")])
    page.goto(fixture_server.url("/intercept/fetcher.html?" + query))
    request = interceptor.wait(10000)
    assert request is not None
    request.continue_request()
    interceptor.stop()
    page.close()
    # What each would say once it sends: a refusal must come first.
    for sends in (lambda: page.scroll_down(1), lambda: page.set_zoom_factor(1), lambda: request.fulfill(200)):
        with pytest.raises(RuntimeError) as err:
            sends()
        assert err.value.kind != "invalid_input"
    return {"page": page, "element": element, "listener": listener, "interceptor": interceptor,
            "request": request}


def launch_rows():
    rows = []
    for name in ("base_timeout_secs", "page_load_timeout_secs", "script_timeout_secs"):
        rows += [(name, v, ValueError, f"argument '{name}': {SECONDS} (got {v!r})") for v in (NAN, INF, -INF, -1.0)]
    rows += [(name, value, OverflowError, overflow(name, text)) for name, value, text in (
        ("retry_times", -1, NEGATIVE), ("retry_interval_millis", -1, NEGATIVE),
        ("retry_times", 2**64, "int too big to convert"), ("remote_debugging_port", 65536, NARROW),
        ("remote_debugging_port", -1, NARROW), ("width", -1, NARROW), ("width", -5, NARROW),
        ("height", 2**32, NARROW), ("auto_port_scope", (1, 70000), NARROW), ("auto_port_scope", (-1, 9000), NARROW))]
    return rows


@pytest.mark.parametrize("name, value, exc, message", launch_rows(), ids=lambda v: repr(v)[:30])
def test_launch_numbers(tmp_path, name, value, exc, message):
    with pytest.raises(exc) as err:
        Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path), **{name: value})
    assert type(err.value) is exc and str(err.value) == message
    assert list(tmp_path.iterdir()) == [] and not processes_mentioning(str(tmp_path))


def finite(name, v):
    return ("invalid_input", f"browser operation failed: {name} must be a finite number: "
            + {"nan": "NaN", "inf": "inf", "-inf": "-inf"}[repr(v)])


CALLS = [
    # (owner, call, exception, kind or message start)
    ("page", lambda p: p.scroll_to_location(NAN, 0), RuntimeError, finite("x", NAN)),
    ("page", lambda p: p.scroll_to_location(0, -INF), RuntimeError, finite("y", -INF)),
    *[("page", (lambda f, v: lambda p: getattr(p, f)(v))(f, v), RuntimeError, finite("pixels", v))
      for f in ("scroll_up", "scroll_down", "scroll_left", "scroll_right") for v in (NAN, INF)],
    *[("page", (lambda v: lambda p: p.set_zoom_factor(v))(v), RuntimeError, ("invalid_input", "browser operation failed: zoom factor must be "))
      for v in (0, -1, NAN, INF, 0.2, 5.5, 1e308)],
    ("page", lambda p: p.back(-1), OverflowError, overflow("steps")),
    ("page", lambda p: p.forward(-1), OverflowError, overflow("steps")),
    ("page", lambda p: p.wait_for_doc_loaded(-1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.handle_alert(True, None, -1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.click_to_upload("#x", ["/etc/hostname"], -1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.click_for_new_page("#x", -1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.wait_for("#x", -1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.frame("#x", -1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.click("#x", -1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.input("#x", "t", -1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.input("#x", "a\x00b"), ValueError, "argument 'text': embedded null character"),
    ("element", lambda e: e.click(-1), OverflowError, overflow("timeout_ms")),
    ("element", lambda e: e.clear(-1), OverflowError, overflow("timeout_ms")),
    ("element", lambda e: e.hover(-1), OverflowError, overflow("timeout_ms")),
    ("element", lambda e: e.input("t", -1), OverflowError, overflow("timeout_ms")),
    ("element", lambda e: e.input("a\x00b"), ValueError, "argument 'text': embedded null character"),
    ("element", lambda e: e.wait_until_displayed(-1), OverflowError, overflow("timeout_ms")),
    ("element", lambda e: e.wait_until_hidden(-1), OverflowError, overflow("timeout_ms")),
    ("listener", lambda n: n.wait(-1), OverflowError, overflow("timeout_ms")),
    ("interceptor", lambda n: n.wait(-1), OverflowError, overflow("timeout_ms")),
    ("page", lambda p: p.back(2**64), OverflowError, overflow("steps", "int too big to convert")),
    ("request", lambda r: r.fulfill(2**63), OverflowError, overflow("status", "int too big to convert")),
    *[("request", (lambda v: lambda r: r.fulfill(v))(v), ValueError,
       f"argument 'status': must be an HTTP status from 100 to 599 (got {v})") for v in (0, 99, 600, 1000, -1)],
    ("session", lambda s: s.set_timeout(-1), OverflowError, overflow("timeout_secs")),
    ("session", lambda s: s.set_max_redirects(-1), OverflowError, overflow("max_redirects")),
    *[("module", (lambda v: lambda m: m.diff_screenshot(b"not", b"images", v))(v), ValueError,
       f"argument 'threshold': must be a number from 0 to 1 (got {v!r})") for v in (NAN, INF, -INF, -0.1, 1.5)],
]


@pytest.mark.parametrize("owner, call, exc, expected", CALLS, ids=[f"{c[0]}-{i}" for i, c in enumerate(CALLS)])
def test_numbers_are_refused_before_anything_is_sent(dead, owner, call, exc, expected):
    target = {"session": Session(), "module": quorvale_rs}.get(owner) or dead[owner]
    with pytest.raises(exc) as err:
        call(target)
    assert type(err.value) is exc
    if isinstance(expected, tuple):
        kind, start = expected
        assert err.value.kind == kind and str(err.value).startswith(start), str(err.value)
    else:
        assert str(err.value) == expected


def test_the_ends_of_each_range_are_taken(browser, fixture_server):
    with open(os.path.join(HERE, "..", "fixtures", "listener", "pixel.png"), "rb") as f:
        pixel = f.read()
    for threshold in (0, 1.0):
        assert json.loads(quorvale_rs.diff_screenshot(pixel, pixel, threshold))["matched"] is True
    page = browser.new_page()
    try:
        page.goto(fixture_server.url("/ops/zoom.html"))
        for factor in (0.25, 5):
            page.set_zoom_factor(factor)
            assert page.zoom_factor() == factor
    finally:
        page.close()
