"""Pages of a launched headless Chromium: opening, listing and closing tabs, isolated contexts,
JavaScript dialogs, and the traits of the Browser and Page classes."""

import inspect
import time
import urllib.parse

import pytest

import quorvale_rs
from quorvale_rs import Browser, Page

from conftest import launch_browser, wait_until

def test_new_page_is_listed_first_and_counted(browser):
    first = browser.new_page()
    before = first.tab_ids()
    page = browser.new_page()
    ids = page.tab_ids()
    assert len(ids) == len(before) + 1
    assert ids[0] not in before
    assert page.tabs_count() == len(ids)
    assert isinstance(page.window_id(), int)
    assert page.activate() is None
    other = first.new_page(url=None, new_window=False, background=True)
    assert isinstance(other, Page) and other is not first
    assert first.tab_ids()[0] not in ids


def test_close_tab_with_others_closes_every_other_listed_tab(browser):
    keep = browser.new_page()
    browser.new_page()
    browser.new_page()
    ids = keep.tab_ids()
    target = ids[1]
    for bad in ["no-such-tab", "0", "2", ""]:
        with pytest.raises(RuntimeError) as err:
            keep.close_tab(bad, others=True)
        assert err.value.kind == "browser_operation"
        assert str(err.value).endswith("target tab not found")
    assert keep.tab_ids() == ids
    assert keep.close_tab(target, others=True) == len(ids) - 1
    # Closing returns once the tabs have left the browser.
    assert keep.tabs_count() == 1
    assert keep.tab_ids() == [target]
    assert keep.close_tab(target, True) == 0
    with pytest.raises(RuntimeError) as err:
        keep.activate_tab("no-such-tab")
    assert str(err.value).endswith("target tab not found")


def test_activate_tab_and_close_tab_by_id(browser):
    page = browser.new_page()
    extra = page.new_page()
    extra_id = page.tab_ids()[0]
    assert page.activate_tab(extra_id) is None
    assert page.close_tab(extra_id) == 1
    assert extra_id not in page.tab_ids()
    with pytest.raises(RuntimeError):
        extra.close()  # its target is gone


def test_isolated_context_tab_closes_with_its_context(browser):
    page = browser.new_page()
    isolated = page.new_page(new_context=True)
    new_id = page.tab_ids()[0]
    isolated.close()
    assert new_id not in page.tab_ids()
    plain = page.new_page()
    plain_id = page.tab_ids()[0]
    plain.close()
    assert plain_id not in page.tab_ids()


def test_closing_an_isolated_tab_takes_the_tabs_of_its_context_along(browser, server):
    keep = browser.new_page()
    keep_id = keep.tab_ids()[0]
    # The browser's order decides whether the isolated tab or the one it opened is closed
    # first; a few rounds meet both.
    for _ in range(3):
        isolated = keep.new_page(new_context=True)
        isolated.goto(server.url("/shortcuts/newtab.html"))
        isolated.click_for_new_page("#blank")
        keep.new_page()  # so that neither of the two leads the listing
        others = keep.tabs_count() - 1
        assert keep.close_tab(keep_id, others=True) == others
        assert keep.tab_ids() == [keep_id]
    for close, gives in ((lambda tab, tab_id: tab.close(), None), (lambda tab, tab_id: keep.close_tab(tab_id), 1)):
        isolated = keep.new_page(new_context=True)
        isolated_id = keep.tab_ids()[0]
        isolated.goto(server.url("/shortcuts/newtab.html"))
        isolated.click_for_new_page("#blank")
        assert close(isolated, isolated_id) == gives  # the tab it opened goes along, uncounted
        assert keep.tab_ids() == [keep_id]
    assert "without others they are not counted" in " ".join(Page.close_tab.__doc__.split())


@pytest.mark.parametrize("kind, answers, expected", [
    ("alert", [(True, None), (False, None)], ["first", "second"]),
    ("confirm", [(True, None), (True, None), (False, None), (True, None)],
     ["sure?", "confirm:true", "again?", "confirm:false"]),
    ("prompt", [(True, "quorvale"), (True, None), (False, "ignored"), (True, None)],
     ["name?", "prompt:quorvale", "name?", "prompt:null"]),
])
def test_dialogs_opened_from_a_timer_are_answered_in_turn(browser, server, kind, answers, expected):
    page = browser.new_page(server.url(f"/pages/dialogs.html?kind={kind}"))
    seen = [page.handle_alert(accept, prompt_text, timeout_ms=15000) for accept, prompt_text in answers]
    assert seen == expected
    assert wait_until(lambda: not page.has_alert())
    assert page.alert_text() is None
    page.close()


# Dialog sequences. After each step has_alert, alert_text and handle_alert tell the same: with a
# dialog open all of them name it; without one, at once after an answer or after the browser
# closed it, has_alert is False and handle_alert waits out its time-out and gives None rather than
# answering a dialog that is gone.
def _go(path):
    return lambda page, server: page.goto(server.url(path))


def _ask_later(page, server):
    page.goto(server.url("/input/dialogs.html"))
    page.find("css:#later").click()


def _leave(page, server):
    page.goto(server.url("/hello.html"))


DIALOG_SEQUENCES = {
    "two alerts in a row, accepted and dismissed": (
        _go("/pages/dialogs.html?kind=alert"),
        [("first", (True, None)), ("second", (False, None)), None]),
    "prompts answered with a text, accepted bare and dismissed": (
        _go("/pages/dialogs.html?kind=prompt"),
        [("name?", (True, "quorvale")), ("prompt:quorvale", (True, None)), ("name?", (False, "ignored")),
         ("prompt:null", (True, None)), None]),
    "closed by our navigation": (_ask_later, [("later", _leave), None]),
    "closed by our reload": (_ask_later, [("later", lambda page, server: page.refresh(False)), None]),
    # Its page goes elsewhere by itself: the browser closes the frame's dialog.
    "closed by the page itself": (
        lambda page, server: page.goto(server.url(
            "/pages/leaves_while_frame_asks.html?other=" + server.other_url("").rstrip("/"))),
        [("asked by the frame", None), None]),
}


@pytest.mark.parametrize("name", DIALOG_SEQUENCES)
def test_has_alert_and_handle_alert_agree_through_a_dialog_sequence(browser, server, name):
    start, steps = DIALOG_SEQUENCES[name]
    page = browser.new_page()
    try:
        start(page, server)
        for step in steps:
            if step is None:  # no dialog now; asked again the moment has_alert says so
                end = time.monotonic() + 15
                while page.has_alert() and time.monotonic() < end:
                    pass
                assert page.alert_text() is None
                assert page.handle_alert(True, timeout_ms=100) is None
                assert page.has_alert() is False
                continue
            message, then = step
            assert wait_until(page.has_alert), message
            assert page.alert_text() == message
            if isinstance(then, tuple):
                assert page.handle_alert(*then, timeout_ms=5000) == message
                # The browser took the answer: no dialog, unless the page opened the next.
                assert page.has_alert() is False or page.alert_text() != message
            elif then is not None:
                then(page, server)
    finally:
        page.close()


# Pages that open a dialog while a goto leaves them: showing it, the page's renderer cannot take
# the new document, so the dialog holds the goto back until someone answers it. The goto's start
# dismisses a dialog open then, as closing it would: the looping pages ask again at once.
# (the page's script; where the goto goes; whether the page asks before the goto begins, or
# only while it waits for its server; the prompt text that ends the asking, None: it never ends,
# "": the first answer does)
DIALOGS_WHILE_LEFT = {
    "alert after alert": ("setTimeout(() => { for (;;) alert('again'); }, 300)", "/pages/first.html", True, None),
    "prompt until told to stop": ("setTimeout(() => { while (prompt('again') !== 'stop') {} }, 300)",
                                  "/pages/first.html", True, "stop"),
    "one alert while the server is slow": ("setTimeout(() => alert('again'), 300)", "/delay/1500", False, ""),
}


@pytest.mark.parametrize("name", DIALOGS_WHILE_LEFT)
def test_a_dialog_that_holds_a_goto_back_is_answered_and_the_tab_goes_on(tmp_path, server, name):
    script, target, asks_first, ends = DIALOGS_WHILE_LEFT[name]
    b = launch_browser(tmp_path, page_load_timeout_secs=3, retry_times=0)
    try:
        page = b.new_page()
        page.goto(server.url("/body?ct=text/html&text=" +
                             urllib.parse.quote(f"<title>asks</title><script>{script}</script>")))
        if asks_first:
            assert wait_until(page.has_alert)

        def goto_held():
            with pytest.raises(RuntimeError) as raised:
                page.goto(server.url(target))
            assert raised.value.kind == "page_operation", str(raised.value)
            # Named, not in the browser's own words.
            assert 'dialog is open ("again")' in str(raised.value), str(raised.value)
            assert "Error -" not in str(raised.value)

        def answered(text=None):
            assert wait_until(page.has_alert)
            assert page.alert_text() == "again"
            assert page.handle_alert(True, text, 2000) == "again"

        goto_held()
        if ends != "":
            answered()  # the page asks again
            goto_held()
            answered()
            if ends is None:
                answered()  # and again: each is answered
                return
        answered(ends or None)
        # Nothing holds the tab any more.
        page.goto(server.url("/pages/second.html"))
        assert page.title() == "second"
        assert page.has_alert() is False
    finally:
        b.close()


def test_handle_alert_without_dialog(browser):
    page = browser.new_page()
    assert page.has_alert() is False
    assert page.alert_text() is None
    start = time.monotonic()
    assert page.handle_alert(True, timeout_ms=0) is None
    assert time.monotonic() - start < 5
    with pytest.raises(TypeError):
        page.handle_alert(True, timeout_ms=None)
    with pytest.raises(TypeError):
        page.handle_alert(1)
    with pytest.raises(OverflowError):
        page.handle_alert(True, None, -1)


def test_a_page_closes_right_after_a_refresh_it_did_not_wait_for(browser, server):
    # The browser may drop a close that meets the reload's start; close() still ends the tab.
    for _ in range(5):
        page = browser.new_page()
        page.goto(server.url("/hello.html"))
        page.refresh(False)
        start = time.monotonic()
        page.close()
        assert time.monotonic() - start < 15


def test_closed_page_stays_a_handle_whose_dialog_wait_ends_at_once(browser):
    page = browser.new_page()
    page.close()
    # No dialog can come: the tab's end is the answer, not "no dialog in time".
    with pytest.raises(RuntimeError, match="session detached") as raised:
        page.handle_alert(True, timeout_ms=60000)
    assert raised.value.kind == "page_operation"
    assert page.has_alert() is False
    with pytest.raises(RuntimeError):
        page.activate()


def test_a_page_whose_tab_closed_still_opens_new_tabs(tmp_path):
    # With its tab gone the browser may have no window left; Browser.new_page() opens one then,
    # and Page.new_page() must as well.
    browser = launch_browser(tmp_path)
    try:
        page = browser.new_page()
        page.close()
        assert page.tabs_count() == 0
        opened = page.new_page()
        assert opened.url() == "about:blank" and page.tabs_count() == 1
        opened.close()
        assert page.new_page(background=True).tabs_count() == 1
    finally:
        browser.close()


@pytest.mark.parametrize("markup, dialog", [
    # The click gives the page the activation that lets it ask.
    ('<script>addEventListener("beforeunload", e => { e.preventDefault(); e.returnValue = "x"; })</script>', False),
    ('<script>addEventListener("click", () => setTimeout(() => alert("open"), 0))</script>', True),
])
def test_close_ends_a_tab_that_asks_before_it_is_left_or_holds_a_dialog(browser, server, markup, dialog):
    page = browser.new_page()
    page.goto(server.url("/body?ct=text/html&text=" + urllib.parse.quote(markup + "<button>b</button>")))
    page.click("button")
    if dialog:
        assert wait_until(page.has_alert)
    count = page.tabs_count()
    page.close()
    assert page.tabs_count() == count - 1


@pytest.mark.parametrize("opener", ["Browser", "Page"])
def test_a_new_tab_at_an_address_the_browser_downloads_goes_with_the_download(browser, server, opener):
    page = browser.new_page()
    before = set(page.tab_ids())
    url = server.url(f"/download?cd=attachment;filename=new-tab-{opener}.bin")
    for _ in range(3):
        try:
            opened = browser.new_page(url) if opener == "Browser" else page.new_page(url)
        except RuntimeError as e:
            assert e.kind == "browser_operation"
        else:
            # The tab was there when the call returned; it has gone by now.
            assert wait_until(lambda: set(page.tab_ids()) == before)
            with pytest.raises(RuntimeError) as raised:
                opened.url()
            assert raised.value.kind == "page_operation"
        assert wait_until(lambda: set(page.tab_ids()) == before)
    page.close()


@pytest.mark.parametrize("opener", ["Browser", "Page"])
def test_a_new_tab_at_an_address_the_browser_finds_invalid_fails_at_once_and_goes(browser, opener):
    page = browser.new_page()
    before = set(page.tab_ids())
    for address in ("http://", "https://127.0.0.1:70000/", "ws://"):
        started = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            browser.new_page(address) if opener == "Browser" else page.new_page(address)
        assert raised.value.kind == "browser_operation", str(raised.value)
        assert str(raised.value).endswith(" failed: Cannot navigate to invalid URL"), str(raised.value)
        assert time.monotonic() - started < 10, address  # not after the command time-out
        assert wait_until(lambda: set(page.tab_ids()) == before)
    # a text that is no address at all is about:blank
    opened = browser.new_page("no address") if opener == "Browser" else page.new_page("no address")
    assert wait_until(lambda: opened.url() == "about:blank")
    opened.close()
    page.close()


def test_argument_conversions(browser):
    page = browser.new_page()
    with pytest.raises(TypeError):
        page.new_page(new_window=1)
    with pytest.raises(TypeError):
        page.close_tab(b"id")
    with pytest.raises(TypeError):
        browser.new_page(url=3)
    with pytest.raises(TypeError):
        page.activate_tab()


SIGNATURES = {
    Browser: {
        "new_page": "(url=None)",
        "close": "()",
    },
    Page: {
        "has_alert": "()",
        "alert_text": "()",
        "handle_alert": "(accept, prompt_text=None, timeout_ms=10000)",
        "tabs_count": "()",
        "tab_ids": "()",
        "new_page": "(url=None, new_window=False, background=False, new_context=False)",
        "activate_tab": "(target)",
        "close_tab": "(target, others=False)",
        "activate": "()",
        "window_id": "()",
        "close": "()",
    },
}


@pytest.mark.parametrize("cls", [Browser, Page])
def test_class_traits(browser, cls):
    assert cls.__module__ == "quorvale_rs" and cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    instance = browser if cls is Browser else browser.new_page()
    with pytest.raises(AttributeError):
        instance.anything = 1
    for name, sig in SIGNATURES[cls].items():
        assert str(inspect.signature(getattr(instance, name))) == sig, name


def test_page_objects_are_new_each_time(browser):
    page = browser.new_page()
    a = page.new_page()
    b = page.new_page()
    assert a is not b and a != b
