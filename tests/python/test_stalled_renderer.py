"""Calls on a page whose renderer stops answering end within their own time-out, plus the one
second a step begun before the deadline may run past it, and say what ran out."""

import itertools
import threading
import time

import pytest

from conftest import launch_browser, wait_until

SCRIPT_MS = 6000  # the browser's script time-out: what a step left unbounded would run past
BASE_MS = 1000    # its implicit wait
SLACK = 1.0       # how far a step begun before the deadline may run past it
MARGIN = 3.0      # for a loaded machine; below a script time-out, far below the page's spin

_keys = itertools.count()


@pytest.fixture(scope="module")
def stall_browser(tmp_path_factory):
    # load_mode "none": a goto returns at once, also for the page whose server answers late.
    b = launch_browser(tmp_path_factory.mktemp("stall"), script_timeout_secs=SCRIPT_MS // 1000,
                       base_timeout_secs=BASE_MS // 1000, load_mode="none")
    yield b
    b.close()


def spinning_page(browser, server, query=""):
    """A tab whose page thread has just begun to spin (it said so to the server first)."""
    key = f"spin-{next(_keys)}"
    page = browser.new_page()
    page.goto(server.url(f"/pages/spin.html?key={key}{query}"))
    assert wait_until(lambda: any(r["path"] == "/count/" + key for r in server.requests()), 10)
    return page


def late_spinning_page(browser, server, spin_ms=20000):
    """A tab and its button, found before the page thread began to spin (a second after the
    load) for `spin_ms`."""
    key = f"late-spin-{next(_keys)}"
    page = browser.new_page()
    page.goto(server.url(f"/pages/spin.html?key={key}&after=1000&ms={spin_ms}"))
    assert wait_until(lambda: page.find_all("#b"), 10)
    button = page.find("#b")
    assert wait_until(lambda: any(r["path"] == "/count/" + key for r in server.requests()), 10)
    return page, button


def slow_page(browser, server):
    """A tab navigating to an address whose server answers only after 10 s (the request is out;
    before that the tab still shows its first, complete document)."""
    key = f"slow-{next(_keys)}"
    page = browser.new_page()
    page.goto(server.url(f"/delay/10000?key={key}"))
    assert wait_until(lambda: any(r["path"] == f"/delay/10000?key={key}" for r in server.requests()), 10)
    return page


# (call, page, its bound in ms, what it gives: a value, or the text of the time-out it raises)
CASES = {
    "wait_for": (lambda p: p.wait_for("#nope", 1000), spinning_page, 1000,
                 "Page::wait_for() timed out after 1000 ms"),
    "frame with a time-out": (lambda p: p.frame("#f", timeout_ms=1000), spinning_page, 1000,
                              "Page::frame() timed out after 1000 ms"),
    "find (script time-out)": (lambda p: p.find("#b"), spinning_page, SCRIPT_MS,
                               f"find element timed out after {SCRIPT_MS} ms"),
    "text (implicit wait)": (lambda p: p.text("#b"), spinning_page, BASE_MS,
                             f"Page::text() timed out after {BASE_MS} ms"),
    "click_for_new_page": (lambda p: p.click_for_new_page("#n", timeout_ms=1000), spinning_page, 1000,
                           "Page::click_for_new_tab() timed out after 1000 ms"),
    "scroll_down (script time-out)": (lambda p: p.scroll_down(10), spinning_page, SCRIPT_MS,
                                      "javascript execution timed out"),
    "set_zoom_factor (script time-out)": (lambda p: p.set_zoom_factor(2), spinning_page, SCRIPT_MS,
                                          "javascript execution timed out"),
    "click_to_upload": (lambda p: p.click_to_upload("#b", [__file__], timeout_ms=1000), spinning_page, 1000,
                        "Page::click_to_upload() timed out after 1000 ms"),
    "wait_for_doc_loaded": (lambda p: p.wait_for_doc_loaded(200), spinning_page, 200, False),
    "wait_for_doc_loaded while the server is slow": (lambda p: p.wait_for_doc_loaded(200), slow_page, 200, False),
}


@pytest.mark.parametrize("name", list(CASES))
def test_calls_on_a_stalled_page_end_within_their_time_out(stall_browser, server, name):
    call, make_page, bound_ms, outcome = CASES[name]
    page = make_page(stall_browser, server)
    try:
        start = time.monotonic()
        if isinstance(outcome, str):
            with pytest.raises(RuntimeError) as info:
                call(page)
            got = (info.value.kind, outcome in str(info.value))
            assert got == ("timeout", True), str(info.value)
        else:
            assert call(page) == outcome
        took = time.monotonic() - start
        bound = bound_ms / 1000
        assert bound <= took < bound + SLACK + MARGIN
    finally:
        page.close()


@pytest.mark.parametrize("call", [lambda p: p.clipboard_read_text(), lambda p: p.clipboard_write_text("x")],
                         ids=["read", "write"])
def test_a_clipboard_call_keeps_to_one_script_time_out_across_its_two_scripts(stall_browser, server, call):
    # The page is busy for most of the script time-out, and as long again once the check has
    # looked at its clipboard: each script alone is answered in time, the two together are not.
    page = spinning_page(stall_browser, server, f"&ms={SCRIPT_MS * 7 // 10}&again=1")
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            call(page)
        took = time.monotonic() - start
        assert info.value.kind == "timeout", str(info.value)
        assert SCRIPT_MS / 1000 - 0.01 <= took < SCRIPT_MS / 1000 + SLACK + MARGIN
    finally:
        page.close()


def test_a_hidden_wait_on_a_page_that_does_not_answer_raises_instead_of_saying_hidden(stall_browser, server):
    # The check's script runs out (the script time-out is shorter than the wait): that says
    # nothing of the element, which is still shown.
    page, button = late_spinning_page(stall_browser, server)
    try:
        wait_ms = SCRIPT_MS + 2000
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            button.wait_until_hidden(wait_ms)
        took = time.monotonic() - start
        assert info.value.kind == "timeout", str(info.value)
        assert wait_ms / 1000 <= took < wait_ms / 1000 + SLACK + MARGIN
    finally:
        page.close()


def test_scripts_run_for_their_whole_script_time_out_past_the_clients_own_request_limit(tmp_path, server):
    # The script time-out is longer than the 30 s the DevTools client waits for other answers: a
    # page busy for 34 s is still answered, one busy for longer ends at the script time-out.
    script_s = 40
    b = launch_browser(tmp_path, script_timeout_secs=script_s, load_mode="none")
    try:
        busy, busy_button = late_spinning_page(b, server, spin_ms=35000)
        stuck, stuck_button = late_spinning_page(b, server, spin_ms=60000)
        outcomes = {}

        def run(name, call):
            start = time.monotonic()
            try:
                call()
                outcomes[name] = ("returned", time.monotonic() - start)
            except RuntimeError as e:
                outcomes[name] = (e.kind, time.monotonic() - start, str(e))

        # (what it runs, how it ends: "returned" or the kind it raises)
        calls = {
            "page script, answered late": (lambda: busy.scroll_down(10), "returned"),
            "page evaluation, answered late": (busy.zoom_factor, "returned"),
            "element script, answered late": (busy_button.is_displayed, "returned"),
            "page script": (lambda: stuck.scroll_down(10), "timeout"),
            "page evaluation": (stuck.zoom_factor, "timeout"),
            "element script": (stuck_button.is_displayed, "timeout"),
        }
        threads = [threading.Thread(target=run, args=(name, call)) for name, (call, _) in calls.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(script_s + SLACK + MARGIN + 30)
        for name, (_, ends) in calls.items():
            assert name in outcomes, name
            assert outcomes[name][0] == ends, (name, outcomes[name])
            if ends == "timeout":
                assert script_s <= outcomes[name][1] < script_s + SLACK + MARGIN, (name, outcomes[name])
                assert "javascript execution timed out" in outcomes[name][2], (name, outcomes[name])
    finally:
        b.close()
