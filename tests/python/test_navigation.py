"""Page.goto with each load mode and the retry policy, target normalisation, history, reload,
ready state and the page's url, title and markup."""

import os
import signal
import socket
import threading
import time
import urllib.parse

import pytest

from conftest import launch_browser as launch, wait_until

def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_normal_mode_waits_for_the_whole_document(browser, server):
    page = browser.new_page()
    url = server.url("/pages/slow_image.html")
    page.goto(url)
    assert page.ready_state() == "complete"
    assert page.is_loading() is False
    assert page.url() == url
    assert page.title() == "slow image"
    html = page.html()
    assert html.startswith("<!DOCTYPE html><html>") and "text before the image" in html
    assert page.wait_for_doc_loaded(0) is True
    doc = page.snapshot()
    assert type(doc).__name__ == "Document"
    assert doc.find("#text").text() == "text before the image"


def test_normal_mode_returns_once_an_image_that_stalls_has_loaded(browser, server):
    page = browser.new_page()
    try:
        page.goto(server.url("/pages/first.html"))
        server.reset()
        start = time.monotonic()
        page.goto(server.url("/pages/stalled_image.html"))
        took = time.monotonic() - start
        # The image answers after 2 s; the goto returned with the document complete, not before.
        assert 1.9 <= took < 15
        assert page.ready_state() == "complete"
        assert page.title() == "stalled image"
        assert [r["path"] for r in server.requests() if r["path"].startswith("/delay/")] == ["/delay/2000"]
    finally:
        page.close()


@pytest.mark.parametrize("mode", ["eager", "none"])
def test_eager_and_none_modes(tmp_path, server, mode):
    b = launch(tmp_path, load_mode=mode)
    try:
        page = b.new_page()
        page.goto(server.url("/pages/first.html"))
        assert wait_until(lambda: page.url() == server.url("/pages/first.html"))
        url = server.url("/pages/slow_image.html")
        page.goto(url)
        if mode == "eager":
            # Returned on the new document, no longer loading its text.
            assert page.url() == url
            assert page.ready_state() != "loading"
        assert page.wait_for_doc_loaded(15000) is True or mode == "eager"
        assert wait_until(lambda: page.url() == url and page.title() == "slow image")
    finally:
        b.close()


# Pages whose own scripts set the clock (fake timers): a goto by script still leaves them.
OWN_CLOCKS = {
    "far ahead": "Date.now = () => 8.64e15;",
    "stopped at 0": "Date.now = () => 0;",
    "throwing": "Date.now = () => { throw new Error('no clock'); };",
}


@pytest.mark.parametrize("clock", list(OWN_CLOCKS))
@pytest.mark.parametrize("mode", ["eager", "none"])
def test_a_page_with_a_clock_of_its_own_is_left_by_a_goto_in_every_mode(tmp_path, server, mode, clock):
    b = launch(tmp_path, load_mode=mode, page_load_timeout_secs=10)
    try:
        page = b.new_page()
        page.goto(server.url("/body?ct=text/html&text=" + urllib.parse.quote(f"<script>{OWN_CLOCKS[clock]}</script>")))
        assert wait_until(lambda: page.ready_state() == "complete")
        page.goto(server.url("/pages/first.html"))
        assert wait_until(lambda: page.url() == server.url("/pages/first.html") and page.title() == "first")
    finally:
        b.close()


def test_a_history_step_or_reload_right_after_a_goto_that_did_not_wait_is_taken(tmp_path, server):
    # The goto's document commits in a new renderer while the step's commands go out: for a
    # moment the browser has no page to answer them. The moment is short, hence the rounds.
    b = launch(tmp_path, load_mode="none")
    try:
        page = b.new_page()
        first, second = server.url("/pages/first.html"), server.url("/pages/second.html")
        for _ in range(8):
            for step in (page.back, page.refresh):
                page.goto(second)
                assert wait_until(lambda: page.url() == second and page.ready_state() == "complete")
                page.goto(first)
                assert step() in (True, None)
    finally:
        b.close()


def test_failed_navigation_is_retried_and_carries_its_context(tmp_path):
    b = launch(tmp_path, retry_times=2, retry_interval_millis=200)
    try:
        page = b.new_page()
        target = f"http://127.0.0.1:{closed_port()}/"
        start = time.monotonic()
        with pytest.raises(RuntimeError) as err:
            page.goto(target)
        assert time.monotonic() - start >= 0.4  # two pauses between three attempts
        e = err.value
        assert e.kind == "page_operation"
        assert e.operation == "goto"
        assert e.url == target
        assert e.timeout == 30000
        assert "ERR_CONNECTION_REFUSED" in e.failure_reason
        assert "navigate" in e.failure_reason

        # a relative path that names no file is passed on unchanged, and the browser refuses it
        with pytest.raises(RuntimeError) as err:
            page.goto("no-such-file-here")
        assert err.value.url == "no-such-file-here"
        assert "Cannot navigate to invalid URL" in err.value.failure_reason
    finally:
        b.close()



class Alarm(Exception):
    pass


def test_a_retry_interval_past_the_clock_is_a_pause_not_none(tmp_path, server):
    """2**64 - 1 ms wrapped to a negative pause: every retry came at once."""
    def alarm(signum, frame):
        raise Alarm()

    b = launch(tmp_path, retry_times=3, retry_interval_millis=2**64 - 1, page_load_timeout_secs=0.3)
    previous = signal.signal(signal.SIGALRM, alarm)
    try:
        page = b.new_page()
        server.reset()
        signal.setitimer(signal.ITIMER_REAL, 1.5)
        with pytest.raises(Alarm):
            page.goto(server.url("/delay/60000"))
        # The first attempt timed out; the next one waits for the end of the pause.
        assert [r["path"] for r in server.requests()] == ["/delay/60000"]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager"])
def test_a_load_the_browser_answers_with_its_error_page_fails_in_each_waiting_mode(tmp_path, server, mode):
    # An eager goto navigates by script: only the error page committed in place of the address
    # tells that the load failed, and that page is interactive at once.
    b = launch(tmp_path, load_mode=mode, retry_times=0)
    try:
        page = b.new_page()
        page.goto(server.url("/pages/first.html"))
        for target in (f"http://127.0.0.1:{closed_port()}/", server.url("/redirect/302?to=data:text/html,x")):
            with pytest.raises(RuntimeError) as raised:
                page.goto(target)
            assert raised.value.kind == "page_operation", target
            assert raised.value.url == target
            assert page.url() != target
    finally:
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager"])
def test_a_javascript_address_runs_its_script_once_in_the_page_it_shows(tmp_path, server, mode):
    # The browser answers it as aborted, since nothing new loads; a retry would run it again.
    b = launch(tmp_path, load_mode=mode, retry_times=2, retry_interval_millis=0)
    try:
        page = b.new_page()
        page.goto(server.url("/pages/first.html"))
        page.goto("javascript:document.title += '+';void 0")
        assert page.title() == "first+"
        assert page.url() == server.url("/pages/first.html")
        # One whose script opens a dialog: the page cannot say it is loaded while it is open.
        with pytest.raises(RuntimeError, match='alert dialog is open \\("ran"\\)') as raised:
            page.goto("javascript:document.title += '+';alert('ran')")
        assert raised.value.kind == "javascript"
        assert page.handle_alert(True, timeout_ms=5000) == "ran"
        assert page.title() == "first++"
    finally:
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager", "none"])
def test_an_address_the_browser_downloads_is_asked_for_once_and_saved_once(tmp_path, server, mode):
    downloads = tmp_path / "downloads"
    b = launch(tmp_path, download_path=str(downloads), retry_times=3, retry_interval_millis=0, load_mode=mode)
    try:
        page = b.new_page()
        path = "/download?cd=attachment%3B%20filename%3Donce.txt&text=once"
        url = server.url(path)
        server.reset()
        start = time.monotonic()
        if mode == "normal":
            with pytest.raises(RuntimeError) as err:
                page.goto(url)
            assert err.value.kind == "page_operation"
            assert err.value.failure_reason.endswith(
                f"{url} was downloaded instead of shown; the file goes into {downloads}"), err.value.failure_reason
        else:
            page.goto(url)  # nothing to wait for (none), or the document that stays (eager)
        assert time.monotonic() - start < 10  # not the 30 s page-load time-out
        assert wait_until(lambda: os.listdir(downloads) == ["once.txt"]), os.listdir(downloads)
        assert (downloads / "once.txt").read_text() == "once"
        assert [r["path"] for r in server.requests()] == [path]
        assert page.url() == "about:blank"
    finally:
        b.close()

def test_a_page_load_slower_than_a_command_fits_its_own_time_out(tmp_path, server):
    # The server answers after 35 s, past the 30 s any single command gets.
    b = launch(tmp_path, page_load_timeout_secs=45)
    try:
        page = b.new_page()
        url = server.url("/delay/35000")
        page.goto(url)
        assert page.url() == url
        assert "delayed" in page.html()
    finally:
        b.close()


def test_a_retried_page_load_time_out_is_reported_as_one(tmp_path, server):
    b = launch(tmp_path, retry_times=1, retry_interval_millis=0, page_load_timeout_secs=0.5)
    try:
        page = b.new_page()
        url = server.url("/delay/3000")
        with pytest.raises(RuntimeError) as err:
            page.goto(url)
        assert err.value.kind == "timeout"
        assert "ERR_ABORTED" not in str(err.value)
        # The second attempt asked the server again instead of joining the first one's load.
        assert wait_until(lambda: sum(r["path"] == "/delay/3000" for r in server.requests()) == 2)
    finally:
        b.close()


def test_a_page_load_time_out_of_a_command_or_more_is_a_time_out_too(tmp_path, server):
    # From 30 s on, the attempt's time-out is also the request limit of Page.navigate itself,
    # and that limit could run out first: the default time-out gave kind "page_operation".
    # It also left the load running, which held back the calls after it.
    b = launch(tmp_path, retry_times=0, page_load_timeout_secs=30)
    try:
        page = b.new_page()
        first = server.url("/pages/first.html")
        page.goto(first)
        with pytest.raises(RuntimeError) as err:
            page.goto(server.url("/delay/60000"))
        assert err.value.kind == "timeout"
        assert "navigate timed out after" in str(err.value)
        assert page.url() == first
    finally:
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager", "none"])
def test_a_load_still_waiting_for_its_server_holds_back_nothing_after_its_goto(tmp_path, server, mode):
    # The server answers after a minute. Until a load the browser has begun commits, it holds
    # back every call that the page's renderer answers: a load left running by a goto that
    # failed, or that did not wait, would stall the calls after it and land on its address.
    b = launch(tmp_path, load_mode=mode, retry_times=0, page_load_timeout_secs=2)
    try:
        page = b.new_page()
        first, slow = server.url("/pages/first.html"), server.url("/delay/60000")
        page.goto(first)
        if mode == "none":
            page.goto(slow)
        else:
            with pytest.raises(RuntimeError) as raised:
                page.goto(slow)
            assert raised.value.kind == "timeout"
            assert page.url() == first
        page.goto(server.url("/pages/second.html"))
        assert wait_until(lambda: page.title() == "second")
    finally:
        b.close()


def test_targets_are_normalised(browser, tmp_path, monkeypatch):
    page = browser.new_page()
    (tmp_path / "local.html").write_text("<title>local</title>")
    monkeypatch.chdir(tmp_path)
    page.goto("local.html")
    local = "file://" + os.path.realpath(tmp_path / "local.html")
    assert page.url() == local
    assert page.title() == "local"
    # A file URL keeps its query and fragment, as an http one does; a new fragment alone too.
    for target in (local + "#sec", local + "?q=1#sec", local + "?q=1#other"):
        page.goto(target)
        assert page.url() == target

    with pytest.raises(RuntimeError) as err:
        page.goto("file://otherhost/x")
    assert str(err.value).endswith("invalid file url: file://otherhost/x")
    assert err.value.url == "file://otherhost/x"



def test_history_and_reload(browser, server):
    first, second = server.url("/pages/first.html"), server.url("/pages/second.html")
    # new_page(first) would not wait for that document: a goto right after it could replace
    # the entry still on its way.
    page = browser.new_page()
    assert page.back() is False  # the first entry
    assert page.back(0) is True
    page.goto(first)
    assert page.wait_for_doc_loaded(15000) is True
    page.goto(second)
    assert page.back() is True
    assert page.url() == first
    assert page.forward(2) is False
    assert page.forward() is True
    assert page.url() == second
    assert page.back(2**64 - 1) is False
    with pytest.raises(OverflowError):
        page.back(-1)
    with pytest.raises(TypeError):
        page.back(None)

    counter = server.url("/count/reload")
    page.goto(counter)
    hits = lambda: sum(1 for r in server.requests() if r["path"] == "/count/reload")
    assert hits() == 1
    # A reload returns once its document came: the server has answered it.
    page.refresh(True)
    assert hits() == 2
    assert wait_until(lambda: page.ready_state() == "complete")
    page.refresh(ignore_cache=True)
    assert hits() == 3


@pytest.mark.parametrize("then", ["204", "download"])
@pytest.mark.parametrize("step", ["refresh", "back"])
def test_a_reload_or_history_step_answered_without_a_document_fails_and_the_page_stays(browser, server, then, step):
    # The entry's address gave a page the first time; asked again it gives no document.
    target = server.url(f"/page-then/{step}-{then}?then={then}")
    page = browser.new_page()
    page.goto(target)
    if step == "back":
        page.goto(server.url("/hello.html"))
    shown = page.url()
    with pytest.raises(RuntimeError) as raised:
        page.refresh() if step == "refresh" else page.back()
    assert raised.value.kind == "page_operation"
    assert str(raised.value).endswith(
        f"{target} was answered with status 204 and no document to show; the page stays on the one it had"
        if then == "204" else "directory until it closes")
    assert page.url() == shown
    page.close()


@pytest.mark.parametrize("step", ["refresh", "back", "forward"])
def test_a_reload_or_history_step_that_ends_on_the_browsers_error_page_fails(browser, server, step):
    # The entry's address gave a page the first time; asked again its server hangs up, and the
    # browser shows its error page in place of the document, as a goto there would fail.
    target = server.url(f"/page-then/error-{step}?then=hangup")
    page = browser.new_page()
    if step == "forward":
        page.goto(server.url("/hello.html"))
    page.goto(target)
    if step == "back":
        page.goto(server.url("/hello.html"))
    if step == "forward":
        assert page.back() is True
    with pytest.raises(RuntimeError) as raised:
        {"refresh": page.refresh, "back": page.back, "forward": page.forward}[step]()
    assert raised.value.kind == "page_operation"
    assert f"the browser could not load {target} and shows its error page instead" in str(raised.value)
    page.close()


def test_history_steps_return_once_the_page_has_moved(browser, server):
    # Pages the server is slow to give, so that a step that returned early shows; back to the
    # blank entry and forward again is the step that met the one still under way.
    first, second = server.url("/delay/300?p=1"), server.url("/delay/300?p=2")
    page = browser.new_page()
    page.goto(first)
    page.goto(second)
    page.goto(second + "#part")
    for _ in range(3):
        # Each step counts from where the last one went, also with no read in between.
        assert page.back() is True
        assert page.url() == second
        assert [page.back(), page.back()] == [True, True]
        assert page.url() == "about:blank"
        assert [page.forward(), page.forward(2)] == [True, True]
        assert page.url() == second + "#part"


def test_a_reload_or_history_step_that_timed_out_stops_its_load(tmp_path, server):
    # The server answers every hit but the first after a minute: left running, the load would
    # hold back the page's next calls until then.
    b = launch(tmp_path, page_load_timeout_secs=1)
    try:
        page = b.new_page()
        again, first = server.url("/slow-again/step?ms=60000"), server.url("/pages/first.html")
        page.goto(again)
        with pytest.raises(RuntimeError) as raised:
            page.refresh()
        assert raised.value.kind == "timeout"
        assert page.url() == again and page.title() == "hit 1"
        page.goto(first)
        with pytest.raises(RuntimeError) as raised:
            page.back()
        assert raised.value.kind == "timeout"
        assert page.url() == first
    finally:
        b.close()


def test_goto_releases_the_interpreter_lock(browser, server):
    page = browser.new_page()
    done = threading.Event()

    def navigate():
        page.goto(server.url("/delay/1500"))
        done.set()

    t = threading.Thread(target=navigate)
    t.start()
    # This thread keeps running Python while the other one is inside goto.
    assert wait_until(lambda: any(r["path"] == "/delay/1500" for r in server.requests()))
    assert not done.is_set()
    t.join(30)
    assert done.is_set()


@pytest.mark.parametrize("mode", ["normal", "eager"])
def test_a_document_cut_off_fails_its_goto_without_waiting_out_the_load_time_out(tmp_path, server, mode):
    # The server closes the connection short of the length it announced: the frame stops
    # loading, the document stays "loading" and no load event comes, nor does it become
    # interactive. The page-load time-out is long enough to stand out against a prompt failure.
    # A body that fails to decode stops it before its parser has made even a root element: its
    # markup is then read as it is, with none to wait for.
    b = launch(tmp_path, load_mode=mode, page_load_timeout_secs=60)
    try:
        page = b.new_page()
        cuts = {server.url("/stall/64?ms=50&ct=text/html"): "x" * 64,
                server.url("/headers?h=Content-Encoding:gzip&h=Content-Type:text/html"): ""}
        for cut, markup in cuts.items():
            with pytest.raises(RuntimeError, match="stopped loading before its document was complete") as raised:
                page.goto(cut)
            assert raised.value.kind == "page_operation"
            assert raised.value.url == cut
            assert markup in page.html()
        page.goto(server.url("/pages/first.html"))
        assert page.title() == "first"
    finally:
        b.close()



def test_a_goto_whose_browser_is_closed_meanwhile_makes_no_further_attempt(tmp_path, server):
    # The pause before a retry is longer than the test may take: an attempt after the connection
    # ended would first sit it out.
    b = launch(tmp_path, retry_times=3, retry_interval_millis=600000)
    page = b.new_page()
    # The server answers after a minute: the close comes while the first attempt waits.
    closer = threading.Timer(1.0, b.close)
    closer.start()
    start = time.monotonic()
    try:
        # The closing browser aborts the load before its connection ends.
        with pytest.raises(RuntimeError) as raised:
            page.goto(server.url("/delay/60000"))
        assert raised.value.kind == "page_operation"
        assert time.monotonic() - start < 300  # not after a pause before another attempt
    finally:
        closer.join()


# ("eager" stops the frame's load with the page's.)
@pytest.mark.parametrize("mode, asker", [("normal", "page"), ("eager", "page"), ("normal", "frame of another site")])
def test_leaving_a_page_that_asks_first_fails_at_once_and_its_answer_decides(tmp_path, server, mode, asker):
    # The page, or a frame of it in another process, asks before it is left (once a click has
    # made it the user's): every way away waits for the answer, so each fails at once, with no
    # retry, while the question stands.
    b = launch(tmp_path, load_mode=mode, page_load_timeout_secs=60, retry_times=3, retry_interval_millis=60000)
    try:
        page = b.new_page()
        asks, second = server.url("/pages/asks_to_leave.html"), server.url("/pages/second.html")
        if asker != "page":
            framed = (f'<title>asks to leave</title><iframe id=o src="{server.other_url("/pages/asks_to_leave.html")}">'
                      '</iframe>')
            asks = server.url("/body?" + urllib.parse.urlencode({"ct": "text/html", "text": framed}))

        def field():
            if asker == "page":
                return page.find("#field")
            frame = page.frame("#o", timeout_ms=5000)
            assert wait_until(lambda: frame.find_all("#field") != [])
            return frame.find("#field")

        page.goto(server.url("/pages/first.html"))
        page.goto(asks)
        for step in (page.refresh, page.back, lambda: page.goto(second)):
            field().click()
            with pytest.raises(RuntimeError, match="beforeunload dialog is open") as raised:
                step()
            assert raised.value.kind == "page_operation"
            assert page.has_alert()
            page.handle_alert(False)  # stay
            assert page.url() == asks and page.title() == "asks to leave"
        field().click()
        with pytest.raises(RuntimeError, match="beforeunload dialog is open"):
            page.goto(second)
        page.handle_alert(True)  # leave: the navigation it held goes on
        assert wait_until(lambda: page.url() == second)
    finally:
        b.close()


# Reads right after leaving a page that asked first: each is the first call after the answer.
# (what it gives, what it must not be: the page left, or a read that met the switch)
FIRST_READS = {
    "url": lambda p: p.url().endswith("/pages/second.html"),
    "title": lambda p: p.title() != "asks to leave",
    "html": lambda p: "asks to leave" not in p.html(),
    "ready_state": lambda p: p.ready_state() in ("loading", "interactive", "complete"),
    "find_all": lambda p: p.find_all("#field") == [],
    "screenshot": lambda p: p.screenshot().startswith(b"\x89PNG"),
}


@pytest.mark.parametrize("mode", ["normal", "eager", "none"])
def test_a_read_right_after_leaving_a_page_that_asked_first_reads_the_new_document(tmp_path, server, mode):
    b = launch(tmp_path, load_mode=mode)
    try:
        page = b.new_page()
        asks, second = server.url("/pages/asks_to_leave.html"), server.url("/pages/second.html")
        got = {}
        for _ in range(2):
            for name, read in FIRST_READS.items():
                page.goto(asks)
                page.click("#field")
                with pytest.raises(RuntimeError, match="beforeunload dialog is open"):
                    page.goto(second)
                page.handle_alert(True)
                try:
                    got.setdefault(name, []).append(read(page))
                except RuntimeError as e:
                    got.setdefault(name, []).append(str(e))
        assert got == {name: [True, True] for name in FIRST_READS}
    finally:
        b.close()


def test_leaving_a_frame_that_asked_first_waits_for_no_new_document_of_the_page(browser, server):
    inner = ('<script>addEventListener("beforeunload", e => { e.preventDefault(); e.returnValue = "x"; })</script>'
             '<input id=i><a id=a href="/pages/second.html">go</a>')
    outer = ('<p id=o>outer</p><iframe id=f src="/body?ct=text/html&text=' + urllib.parse.quote(inner) +
             '"></iframe>')
    page = browser.new_page()
    try:
        page.goto(server.url("/body?ct=text/html&text=" + urllib.parse.quote(outer)))
        frame = page.frame("#f", timeout_ms=5000)
        frame.find("#i").click()  # the frame's own user, who is asked before it is left
        try:
            frame.find("#a").click()
        except RuntimeError as e:  # a click whose handler opened a dialog may be reported as held back
            assert "dialog" in str(e), str(e)
        assert wait_until(page.has_alert)
        start = time.monotonic()
        page.handle_alert(True, None, 60000)
        assert time.monotonic() - start < 20  # the page's own document stays: nothing to wait for
        assert wait_until(lambda: page.frame("#f", timeout_ms=5000).url() == server.url("/pages/second.html"))
        assert page.find("#o").text() == "outer"
    finally:
        page.close()


@pytest.mark.parametrize("mode", ["eager", "none"])
def test_a_goto_whose_script_an_open_alert_holds_back_fails_at_once_without_retrying(tmp_path, server, mode):
    # These modes navigate by script, which waits for the answer: so would every retry.
    b = launch(tmp_path, load_mode=mode, retry_times=3, retry_interval_millis=60000)
    try:
        page = b.new_page()
        page.goto(server.url("/pages/alert_button.html"))
        assert wait_until(lambda: page.ready_state() == "complete")
        try:
            page.click("#b")
        except RuntimeError as e:  # a click whose handler opened a dialog may be reported as held back
            assert "dialog" in str(e), str(e)
        assert wait_until(page.has_alert)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="alert dialog is open"):
            page.goto(server.url("/pages/first.html"))
        assert time.monotonic() - start < 30  # not after a pause before another attempt
        assert page.handle_alert(True) == "clicked"
        assert page.title() == "alert button"
    finally:
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager"])
def test_a_page_that_opens_a_dialog_as_it_loads_is_asked_for_once(tmp_path, server, mode):
    # Another attempt would load the page again, and it would open its dialog again.
    b = launch(tmp_path, load_mode=mode, retry_times=3, retry_interval_millis=60000)
    try:
        page = b.new_page()
        markup = urllib.parse.quote("<script>alert('loading')</script><p id=after>after</p>")
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="alert dialog is open") as raised:
            page.goto(server.url("/body?ct=text/html&text=" + markup))
        assert raised.value.kind == "javascript"
        assert time.monotonic() - start < 30  # not after a pause before another attempt
        assert sum(r["path"].startswith("/body") for r in server.requests()) == 1
        assert page.handle_alert(True) == "loading"
        assert page.wait_for_doc_loaded() is True and page.text("#after") == "after"
    finally:
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager", "none"])
def test_an_address_the_browser_refuses_itself_is_not_retried(tmp_path, mode):
    # No url at all, a port the browser never connects to, a scheme it does not load, a page of
    # its own that does not exist: each would be refused the same way again.
    refused = [("no-such-file-here", "Cannot navigate to invalid URL"),
               ("ws://127.0.0.1:1/", "net::ERR_UNKNOWN_URL_SCHEME"),
               ("chrome://no-such-page", "net::ERR_INVALID_URL")]
    if mode != "none":  # which waits for no answer to an http address
        refused.append(("http://127.0.0.1:1/", "net::ERR_UNSAFE_PORT"))
    b = launch(tmp_path, load_mode=mode, retry_times=3, retry_interval_millis=60000)
    try:
        page = b.new_page()
        for target, reason in refused:
            start = time.monotonic()
            with pytest.raises(RuntimeError) as raised:
                page.goto(target)
            assert raised.value.kind == "page_operation", target
            assert reason in raised.value.failure_reason
            assert time.monotonic() - start < 30, target  # not after a pause before another attempt
    finally:
        b.close()


def test_an_address_longer_than_the_browser_opens_is_refused_before_it_is_sent(tmp_path, server):
    # The browser aborts each attempt at it, written out longer than 2 MiB characters.
    b = launch(tmp_path, retry_times=3, retry_interval_millis=60000)
    try:
        page = b.new_page()
        shown = server.url("/pages/first.html")
        page.goto(shown)
        for target, length in [("data:text/html," + "a" * (3 << 20), 15 + (3 << 20)),
                               ("data:text/html," + "é" * 400_000, 15 + 400_000 * 6)]:
            with pytest.raises(RuntimeError) as raised:
                page.goto(target)
            assert raised.value.kind == "invalid_input"
            assert str(raised.value) == (f"page operation failed: address of {length} characters is longer than "
                                         "the browser opens (2097152 at most)")
            assert (raised.value.operation, raised.value.url) == ("goto", target)
            assert page.url() == shown
        page.goto("data:text/html,<title>short</title>")
        assert page.title() == "short"
    finally:
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager"])
def test_a_page_that_sends_itself_on_as_it_loads_is_followed_where_it_went(tmp_path, server, mode):
    # Eager mode stops loading once the document is interactive: that stop must not cancel a
    # navigation the document has begun itself, leaving the page on the one it was leaving.
    b = launch(tmp_path, load_mode=mode, retry_times=0)
    try:
        page = b.new_page()
        second, echo = server.url("/pages/second.html"), server.url("/echo")
        cases = [
            (f"<script>location.replace('{second}')</script><title>leaving</title>", second, "second page"),
            (f"<form method=post action='{echo}'><input name=a value=1></form>"
             "<script>document.forms[0].submit()</script><title>leaving</title>", echo, '"body": "a=1"'),
        ]
        for markup, went, shown in cases:
            page.goto(server.url("/pages/first.html"))
            page.goto(server.url("/body?ct=text/html&text=" + urllib.parse.quote(markup)))
            assert page.url() == went
            assert shown in page.html()
    finally:
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager"])
def test_a_page_that_sends_itself_on_once_its_fragment_changed_has_had_its_goto(tmp_path, server, mode):
    # The move within the document came first: the load its handler began after it is the
    # page's own, not one that took the place of the goto's.
    b = launch(tmp_path, load_mode=mode, retry_times=0)
    try:
        page = b.new_page()
        second = server.url("/pages/second.html")
        markup = f"<title>router</title><script>onhashchange = () => location.href = '{second}'</script>"
        routed = server.url("/body?ct=text/html&text=" + urllib.parse.quote(markup))
        page.goto(routed)
        page.goto(routed + "#go")
        assert wait_until(lambda: page.url() == second), page.url()
        assert "second page" in page.html()
    finally:
        b.close()


# A goto on one thread that a second thread's goto on the same tab replaces: before the first
# one's server has answered, or once its document is shown but not loaded. Neither may report a
# document the page does not show, nor wait for a load that never comes.
def stalled(server, markup):
    return server.url("/body?ct=text/html&text=" + urllib.parse.quote(markup))


def shows_slow(page):
    try:
        return page.title() == "slow"
    except RuntimeError:
        return False  # read while the document went: not there yet


REPLACED_GOTOS = {
    # Cancelled before its server answered, or waited for the document that replaced it.
    "before its answer": (
        lambda server: server.url("/delay/1500"),
        lambda page, server: any(r["path"] == "/delay/1500" for r in server.requests()),
        ("normal", "eager"), True),
    # Its document is there, its image never finishes: it waits for the replacing document, not
    # for its own load (eager mode is done with such a document at once).
    "shown, its image loading": (
        lambda server: stalled(server, f"<title>slow</title><img src='{server.url('/stall/0?ct=image/png&ms=60000')}'>"),
        lambda page, server: shows_slow(page),
        ("normal",), False),
    # Its parser waits for a script that never comes: not even interactive.
    "shown, its parser held": (
        lambda server: stalled(server, f"<title>slow</title><script src='{server.url('/stall/0?ct=text/javascript&ms=60000')}'></script>"),
        lambda page, server: shows_slow(page),
        ("normal", "eager"), False),
}


@pytest.mark.parametrize("mode", ["normal", "eager"])
@pytest.mark.parametrize("moment", list(REPLACED_GOTOS))
def test_a_goto_replaced_by_another_threads_goto_returns_with_the_page_showing_that_one(tmp_path, server, mode, moment):
    target, begun, modes, may_fail = REPLACED_GOTOS[moment]
    if mode not in modes:
        pytest.skip(f"nothing to replace in {mode} mode")
    b = launch(tmp_path, load_mode=mode, retry_times=0, page_load_timeout_secs=10)
    try:
        page = b.new_page()
        page.goto(server.url("/pages/first.html"))
        slow, second = target(server), server.url("/pages/second.html")
        outcome = {}

        def slow_goto():
            try:
                page.goto(slow)
                outcome["shown"] = (page.url(), page.title())
            except RuntimeError as e:
                outcome["error"] = e

        t = threading.Thread(target=slow_goto)
        t.start()
        assert wait_until(lambda: begun(page, server))
        page.goto(second)
        assert page.url() == second and page.title() == "second"
        # A goto that waited for its own load would fail at its page-load time-out (10 s).
        t.join(30)
        assert not t.is_alive()
        if may_fail and "error" in outcome:
            assert "net::ERR_ABORTED" in str(outcome["error"]), outcome["error"]
        else:
            # Not a normal return before the page showed either document: the replacing one, loaded.
            assert outcome == {"shown": (second, "second")}
        assert page.url() == second
    finally:
        b.close()


@pytest.mark.parametrize("mode", ["normal", "eager"])
def test_an_answer_without_a_document_is_asked_for_once(tmp_path, server, mode):
    # 204 and 205 leave the page on the document it had: a goto that waits for a document
    # fails, and does not ask again, which would get the same answer.
    b = launch(tmp_path, load_mode=mode, retry_times=1, retry_interval_millis=2000)
    try:
        page = b.new_page()
        first = server.url("/pages/first.html")
        for code in (204, 205):
            page.goto(first)
            server.reset()
            target = server.url(f"/status/{code}")
            with pytest.raises(RuntimeError) as raised:
                page.goto(target)
            assert raised.value.kind == "page_operation"
            assert f"{target} was answered with status {code} and no document" in raised.value.failure_reason
            assert page.url() == first
            assert [r["path"] for r in server.requests() if r["path"].startswith("/status/")] == [f"/status/{code}"]
    finally:
        b.close()


# Pages that rewrite their own address as they are left: a move within the document is not the
# load a goto asked for. The page that drops the navigation for its move ends the goto at once.
LEAVING_REWRITES = {
    "as it unloads": "<script>addEventListener('beforeunload', () => history.replaceState(null, '', '?leaving'))</script>",
    "instead of leaving": "<script>navigation.addEventListener('navigate', e => { if (!e.hashChange) "
                          "history.replaceState(null, '', '?leaving') })</script>",
}


@pytest.mark.parametrize("rewrite", list(LEAVING_REWRITES))
def test_a_page_that_rewrites_its_address_as_it_is_left_is_no_arrival(tmp_path, server, rewrite):
    b = launch(tmp_path, load_mode="eager", retry_times=0, page_load_timeout_secs=20)
    try:
        leaving = server.url("/body?ct=text/html&text=" + urllib.parse.quote(
            "<title>leaving</title>" + LEAVING_REWRITES[rewrite]))
        for target in (server.url("/delay/300"), leaving + "#part"):
            page = b.new_page()  # the page that stays would keep the next one too
            page.goto(leaving)
            try:
                started = time.monotonic()
                page.goto(target)
            except RuntimeError as e:
                # Only the page that stays may fail the goto, and it fails it without waiting.
                assert rewrite == "instead of leaving" and "#" not in target
                assert e.kind == "page_operation" and "net::ERR_ABORTED" in e.failure_reason
                assert time.monotonic() - started < 10
                assert page.url().endswith("?leaving") and page.title() == "leaving"
            else:
                assert page.url() == target
    finally:
        b.close()


def test_a_page_that_sends_itself_elsewhere_as_it_is_left_is_no_arrival(tmp_path, server):
    # A script navigation, as eager mode makes, gives way to one the document being left begins
    # after it: the goto has not arrived then (the browser dropped its load, or overtook it), and
    # its next attempt, once the other page is there, leaves that page.
    other = server.url("/pages/second.html")
    leaving = server.url("/body?ct=text/html&text=" + urllib.parse.quote(
        "<title>leaving</title><script>navigation.addEventListener('navigate', e => { "
        f"if (!e.destination.url.startsWith('{other}')) setTimeout(() => location.href = '{other}', 0) }})</script>"))
    target = server.url("/delay/300")
    for retries in (0, 1):
        b = launch(tmp_path, load_mode="eager", retry_times=retries, retry_interval_millis=1000)
        try:
            page = b.new_page()
            page.goto(leaving)
            if retries:
                page.goto(target)
                assert page.url() == target
            else:
                with pytest.raises(RuntimeError) as raised:
                    page.goto(target)
                assert raised.value.kind == "page_operation"
                reason = raised.value.failure_reason
                assert (f"the page went to {other} by itself before {target} came" in reason
                        or "net::ERR_ABORTED" in reason), reason
                assert wait_until(lambda: page.url() == other)
        finally:
            b.close()
