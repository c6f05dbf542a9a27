"""A tab (or a cross-site frame) whose renderer process crashed or was killed: calls on it fail at
once and say so, calls that were waiting for it end with them, other tabs go on, and a navigation
brings it back."""

import itertools
import os
import signal
import threading
import time
import urllib.parse

import pytest

from conftest import launch_browser, processes_mentioning, wait_until

# A selector nested this deep crashes the renderer that runs it, and only that one; a locator
# is refused long before, so the page's own script runs it.
CRASH = "javascript:document.querySelector(':not('.repeat(10000) + 'p' + ')'.repeat(10000))"
PAGE_GONE = "the page's renderer process is gone (crashed or killed); a navigation of the tab starts a new one"
FRAME_GONE = "the frame's renderer process is gone (crashed or killed); a navigation of the frame starts a new one"
# Half the 10 s a call below is given; press_key's own 1.5 s would end in a time-out error instead.
QUICK = 5.0

_keys = itertools.count()


_profiles = {}  # browser -> the directory its processes name on their command lines


@pytest.fixture(scope="module")
def crash_browser(tmp_path_factory):
    """A browser of its own: the tests kill its renderers."""
    tmp = tmp_path_factory.mktemp("crash")
    b = launch_browser(tmp)
    _profiles[id(b)] = str(tmp)
    yield b
    b.close()


def gone(call, text=PAGE_GONE):
    try:
        call()
        return False
    except RuntimeError as e:
        assert text in str(e), str(e)
        return True


def crash(page):
    # A goto that does not wait for the load may return before the script has run.
    try:
        page.goto(CRASH)
    except RuntimeError as e:
        assert (e.kind, PAGE_GONE in str(e)) == ("page_operation", True), str(e)
    assert wait_until(lambda: gone(page.title), 5)


def kill_renderers(browser):
    """Kills every renderer of `browser` (its one tab's, and spares) but the browser's own UI's."""
    for pid in processes_mentioning(_profiles[id(browser)]):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read()
        except OSError:
            continue
        if b"--type=renderer" in line and b"--top-chrome-webui" not in line:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def fails_at_once(call, text=PAGE_GONE):
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        call()
    took = time.monotonic() - start
    assert (info.value.kind, text in str(info.value)) == ("page_operation", True), str(info.value)
    assert took < QUICK, f"{took:.2f} s"


# Calls on a tab whose renderer has gone: each given a long time-out, where it has one.
CALLS = {
    "url": lambda p, el, f: p.url(),
    "title": lambda p, el, f: p.title(),
    "html": lambda p, el, f: p.html(),
    "find": lambda p, el, f: p.find("h1"),
    "find_all": lambda p, el, f: p.find_all("h1"),
    "text": lambda p, el, f: p.text("h1"),
    "wait_for": lambda p, el, f: p.wait_for("h1", 10000),
    "wait_for_doc_loaded": lambda p, el, f: p.wait_for_doc_loaded(10000),
    "handle_alert": lambda p, el, f: p.handle_alert(True, None, 10000),
    "click": lambda p, el, f: p.click("h1", timeout_ms=10000),
    "click_to_upload": lambda p, el, f: p.click_to_upload("h1", [f], timeout_ms=10000),
    "click_for_new_page": lambda p, el, f: p.click_for_new_page("h1", timeout_ms=10000),
    "screenshot": lambda p, el, f: p.screenshot(),
    "full-page screenshot": lambda p, el, f: p.screenshot(full_page=True),
    "snapshot": lambda p, el, f: p.snapshot(),
    "scroll_down": lambda p, el, f: p.scroll_down(10),
    "set_local_storage": lambda p, el, f: p.set_local_storage("k", "v"),
    "element text": lambda p, el, f: el.text(),
    "element click": lambda p, el, f: el.click(10000),
    "element press_key": lambda p, el, f: el.press_key("a"),
    "element wait_until_displayed": lambda p, el, f: el.wait_until_displayed(10000),
}


def test_calls_on_a_crashed_tab_fail_at_once_until_a_goto_brings_it_back(crash_browser, server):
    page = crash_browser.new_page()
    other = crash_browser.new_page()
    try:
        page.goto(server.url("/hello.html"))
        other.goto(server.url("/pages/first.html"))
        element = page.find("h1")
        crash(page)
        failed = {}
        for name, call in CALLS.items():
            start = time.monotonic()
            try:
                call(page, element, __file__)
                failed[name] = "returned normally"
            except RuntimeError as e:
                failed[name] = (e.kind, PAGE_GONE in str(e), time.monotonic() - start < QUICK)
        assert failed == {name: ("page_operation", True, True) for name in CALLS}
        assert not page.has_alert()
        assert page.tab_ids() and other.find("p").text() == "first page"

        page.goto(server.url("/pages/second.html"))
        assert (page.title(), page.find("p").text()) == ("second", "second page")
        assert page.screenshot().startswith(b"\x89PNG")
    finally:
        other.close()
        page.close()


@pytest.mark.parametrize("mode", ["normal", "eager", "none"])
def test_a_navigation_of_any_kind_brings_a_crashed_tab_back(tmp_path, server, mode):
    b = launch_browser(tmp_path, load_mode=mode)
    try:
        page = b.new_page()
        page.goto(server.url("/hello.html"))
        steps = [
            ("goto", lambda: page.goto(server.url("/pages/first.html")), server.url("/pages/first.html")),
            ("refresh", lambda: page.refresh(), server.url("/pages/first.html")),
            ("back", lambda: page.back(), server.url("/hello.html")),
        ]
        for name, step, shown in steps:
            page.wait_for("h1, p", 5000)
            crash(page)
            step()
            assert page.wait_for("h1, p", 5000) and page.url() == shown, name
    finally:
        b.close()


# What a page that spins needs a while to answer: a renderer killed meanwhile ends each at once,
# and takes nothing else down (the browser answers the goto after it).
PENDING = {
    "find": lambda p, el: p.find("#b"),
    "text": lambda p, el: p.text("#b"),
    "html": lambda p, el: p.html(),
    "screenshot": lambda p, el: p.screenshot(),
    "full-page screenshot": lambda p, el: p.screenshot(full_page=True),
    "scroll_down": lambda p, el: p.scroll_down(10),
    "element click": lambda p, el: el.click(10000),
    "element press_key": lambda p, el: el.press_key("a"),
    "refresh": lambda p, el: p.refresh(),
}

SPINNING = (
    '<button id="b">b</button><script>'
    "addEventListener('load', () => setTimeout(() => {"
    " navigator.sendBeacon('/count/' + new URLSearchParams(location.search).get('key'));"
    " const end = performance.now() + 20000; while (performance.now() < end) {} }, 300));</script>")


@pytest.mark.parametrize("name", list(PENDING))
def test_calls_waiting_for_a_renderer_that_is_killed_end_with_it(crash_browser, server, name):
    key = f"spin-{next(_keys)}"
    page = crash_browser.new_page()
    try:
        page.goto(server.url("/body?ct=text/html&key=" + key + "&text=" + urllib.parse.quote(SPINNING)))
        element = page.find("#b")
        assert wait_until(lambda: any(r["path"] == "/count/" + key for r in server.requests()), 10)
        killer = threading.Timer(0.5, kill_renderers, [crash_browser])
        killer.start()
        try:
            start = time.monotonic()
            with pytest.raises(RuntimeError) as info:
                PENDING[name](page, element)
            took = time.monotonic() - start
        finally:
            killer.join()
        assert (info.value.kind, PAGE_GONE in str(info.value)) == ("page_operation", True), str(info.value)
        assert 0.5 <= took < 0.5 + QUICK
        page.goto(server.url("/hello.html"))
        assert page.find("h1").text() == "Hello, fixture"
    finally:
        page.close()


def test_a_tab_opened_right_after_every_renderer_was_killed_works(crash_browser, server):
    # The spare renderer the browser keeps for the next tab goes with the others; a tab given it
    # before the browser has noticed used to wait out its time-out, half made.
    page = crash_browser.new_page()
    tabs = len(page.tab_ids())
    try:
        page.goto(server.url("/pages/first.html"))
        for _ in range(4):
            kill_renderers(crash_browser)
            start = time.monotonic()
            fresh = crash_browser.new_page()
            assert time.monotonic() - start < 10
            page.close()
            page = fresh
            page.goto(server.url("/pages/first.html"))
            assert page.title() == "first"
        assert wait_until(lambda: len(page.tab_ids()) == tabs, 5), page.tab_ids()
    finally:
        page.close()


@pytest.mark.parametrize("opener", ["Browser", "Page"])
def test_a_new_tab_whose_address_crashes_its_renderer_fails_saying_so(crash_browser, opener):
    # The address's script crashes every renderer it is run on, a fresh one too: the failure
    # must not blame a renderer that had gone before.
    page = crash_browser.new_page()
    tabs = set(page.tab_ids())
    url = CRASH
    try:
        with pytest.raises(RuntimeError) as info:
            if opener == "Browser":
                crash_browser.new_page(url)
            else:
                page.new_page(url, new_context=True)
        text = str(info.value)
        assert info.value.kind == "browser_operation", text
        assert "on a fresh renderer too (what the address runs may crash it)" in text, text
        assert "was gone before" not in text, text
        assert wait_until(lambda: set(page.tab_ids()) == tabs, 5), page.tab_ids()
    finally:
        page.close()


def test_a_crashed_cross_site_frame_fails_alone_until_its_page_loads_it_again(crash_browser, server):
    inner = f'<h1>Hello, fixture</h1><a id="crash" href="{CRASH}">crash</a>'
    child = server.other_url("/body?ct=text/html&text=" + urllib.parse.quote(inner))
    outer = (f'<p id="o">outer</p><iframe id="f" src="{child}"></iframe>'
             f'<button id="again" onclick="f.src = \'{child}&again\'">again</button>')
    page = crash_browser.new_page()
    try:
        page.goto(server.url("/body?ct=text/html&text=" + urllib.parse.quote(outer)))
        frame = page.frame("#f", timeout_ms=5000)
        assert frame.find("h1").text() == "Hello, fixture"
        try:
            frame.find("#crash").click()
        except RuntimeError as e:
            assert FRAME_GONE in str(e), str(e)
        assert wait_until(lambda: gone(lambda: frame.find("h1"), FRAME_GONE), 5)
        fails_at_once(lambda: frame.find("h1"), FRAME_GONE)
        fails_at_once(lambda: frame.find_all("h1"), FRAME_GONE)
        # The page's own renderer answers as before.
        assert page.find("#o").text() == "outer"
        assert page.screenshot().startswith(b"\x89PNG")

        page.click("#again")
        assert wait_until(lambda: frame.url() == child + "&again", 5)
        assert page.frame("#f", timeout_ms=5000).find("h1").text() == "Hello, fixture"
        assert frame.find("h1").text() == "Hello, fixture"
    finally:
        page.close()


def test_an_upload_cut_short_by_a_crash_leaves_the_next_renderer_no_chooser_held(crash_browser, server):
    page = crash_browser.new_page()
    try:
        page.goto(server.url("/shortcuts/upload.html"))
        killer = threading.Timer(0.5, kill_renderers, [crash_browser])
        killer.start()
        try:
            # #log opens no chooser: the call waits for one until the renderer goes.
            fails_at_once(lambda: page.click_to_upload("#log", [__file__], timeout_ms=10000))
        finally:
            killer.join()
        page.goto(server.url("/shortcuts/upload.html"))
        # A chooser of the page's own is dismissed as usual, not held for an upload long gone.
        page.click("#f")
        assert wait_until(lambda: "cancel:f" in (page.find("#log").text() or ""), 5)
        assert page.click_to_upload("#single", [__file__], timeout_ms=5000)
    finally:
        page.close()



def taken_once_back(wait, watcher):
    """What `wait` gives once the tab has a renderer again: until the navigation that starts
    one is under way, it fails at once as every call on the tab does."""
    end = time.monotonic() + 10
    while True:
        try:
            return wait(watcher)
        except RuntimeError as e:
            if PAGE_GONE not in str(e) or time.monotonic() > end:
                raise
            time.sleep(0.02)


# Network waits that only the tab's renderer could answer now: make, start, wait (given far more
# time than any of them may take).
NETWORK_WAITS = {
    "listener": (lambda p: p.listen(), lambda w: w.start(["/pages/second.html"]), lambda w: w.wait(60000)),
    "interceptor": (lambda p: p.intercept(), lambda w: w.start(["/pages/second.html"]), lambda w: w.wait(60000)),
}


@pytest.mark.parametrize("when", ["before the wait", "during the wait"])
@pytest.mark.parametrize("name", list(NETWORK_WAITS))
def test_a_network_wait_ends_with_the_renderer_and_capture_goes_on_after(crash_browser, server, name, when):
    make, start, wait = NETWORK_WAITS[name]
    page = crash_browser.new_page()
    watcher = make(page)
    try:
        page.goto(server.url("/hello.html"))
        start(watcher)
        if when == "before the wait":
            crash(page)
            fails_at_once(lambda: wait(watcher))
        else:
            killer = threading.Timer(0.5, kill_renderers, [crash_browser])
            killer.start()
            try:
                start_at = time.monotonic()
                with pytest.raises(RuntimeError) as info:
                    wait(watcher)
                took = time.monotonic() - start_at
            finally:
                killer.join()
            assert (info.value.kind, PAGE_GONE in str(info.value)) == ("page_operation", True), str(info.value)
            assert 0.5 <= took < 0.5 + QUICK
        assert watcher.is_listening

        # The next renderer's requests are seen as before (the interceptor holds the document
        # of the navigation until it is answered).
        second = server.url("/pages/second.html")
        going = threading.Thread(target=page.goto, args=(second,))
        going.start()
        try:
            got = taken_once_back(wait, watcher)
            assert got.url == second
            if name == "interceptor":
                got.continue_request()
        finally:
            going.join(20)
        assert page.title() == "second"
    finally:
        watcher.stop()
        page.close()


# Once loaded, the page asks for three resources (with `done`, until each has come), says so and
# spins: what the browser asks of its renderer from then on (a body, say) is never answered.
BUSY = (
    "<p>busy</p><script>addEventListener('load', async () => {"
    " const q = new URLSearchParams(location.search), key = q.get('key');"
    " const asked = [1, 2, 3].map(i => fetch('/api/' + key + '/' + i).then(r => r.text()));"
    " if (q.get('done')) await Promise.all(asked);"
    " navigator.sendBeacon('/count/' + key);"
    " setTimeout(() => { const end = performance.now() + 20000; while (performance.now() < end) {} }, 0);"
    " });</script>")


@pytest.mark.parametrize("name", list(NETWORK_WAITS))
def test_what_the_tab_sent_before_its_renderer_went_is_handed_out_before_the_end(crash_browser, server, name):
    key = f"busy-{next(_keys)}"
    page = crash_browser.new_page()
    watcher = NETWORK_WAITS[name][0](page)
    try:
        # The listener records the responses, the interceptor holds the requests.
        watcher.start([f"/api/{key}/"])
        done = "&done=1" if name == "listener" else ""
        page.goto(server.url(f"/body?ct=text/html&key={key}{done}&text=" + urllib.parse.quote(BUSY)))
        assert wait_until(lambda: any(r["path"] == "/count/" + key for r in server.requests()), 10)
        kill_renderers(crash_browser)
        fails_at_once(page.title)  # the session has seen the end
        # At once: nothing waits for the bodies the renderer was asked for and never gave.
        start = time.monotonic()
        got = sorted(watcher.wait(60000).url for _ in range(3))
        took = time.monotonic() - start
        assert got == [server.url(f"/api/{key}/{i}") for i in (1, 2, 3)]
        assert took < QUICK, f"{took:.2f} s"
        fails_at_once(lambda: watcher.wait(60000))
    finally:
        watcher.stop()
        page.close()
