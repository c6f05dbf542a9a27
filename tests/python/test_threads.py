"""Calls that wait let the other Python threads run, and a browser left open at exit is closed."""

import http.server
import os
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest

import quorvale_rs
from conftest import BROWSER_ARGS, launch_browser, open_page, processes_mentioning, ticking, wait_until


def ticks_within(stamps, start, end):
    return len([s for s in stamps if start < s < end])


def run_to_the_end(workers, timeout):
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout)
    assert not any(w.is_alive() for w in workers)


def test_handle_alert_in_one_thread_while_another_clicks(browser, server):
    page = open_page(browser, server, "/pages/alert_button.html")
    entering = threading.Event()
    outcome = {}

    def wait_for_dialog():
        entering.set()
        start = time.monotonic()
        outcome["text"] = page.handle_alert(True, timeout_ms=30000)
        outcome["took"] = time.monotonic() - start

    waiter = threading.Thread(target=wait_for_dialog)
    waiter.start()
    assert entering.wait(5)
    try:
        page.click("#b", timeout_ms=5000)
    except RuntimeError as e:  # a click whose handler opened a dialog may be reported as held back
        assert "dialog" in str(e), str(e)
    waiter.join(40)
    assert outcome.get("text") == "clicked"
    assert outcome["took"] < 10  # as the dialog opened, not at the end of its time-out
    assert not page.has_alert()
    page.close()



def test_html_while_another_thread_navigates_is_a_document_never_an_empty_text(browser, server):
    # Each goto commits a new document that has no root element until its parser makes one.
    page = open_page(browser, server, "/pages/first.html")
    done = threading.Event()

    def navigate():
        try:
            for i in range(100):
                page.goto(server.url("/pages/second.html" if i % 2 == 0 else "/pages/first.html"))
        finally:
            done.set()

    navigator = threading.Thread(target=navigate)
    navigator.start()
    markups = []
    try:
        while not done.is_set():
            try:
                markups.append(page.html())
            except RuntimeError:
                pass  # a document that went while it was read: an error is an answer
    finally:
        navigator.join(60)
    assert len(markups) > 10
    assert [m for m in markups if not (m.startswith("<!DOCTYPE html><html>") and m.endswith("</html>"))] == []
    # A page that is empty still reads as empty.
    page.goto(server.url("/body?ct=text/html&text=%3Cscript%3Edocument.documentElement.remove()%3C/script%3E"))
    assert page.html() == ""
    page.close()

class InProcessServer:
    """An http.server in a thread of this process: answered only while this process runs Python."""

    def __init__(self, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Disposition", 'attachment; filename="in-process.txt"')
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)


def test_session_and_download_from_a_server_in_this_process(browser, tmp_path):
    body = b"served by this very process\n"
    with InProcessServer(body) as local:
        response = quorvale_rs.Session().get(local.url("/text"))
        assert response.status_code == 200 and response.content == body
        page = browser.new_page()
        saved = page.download(local.url("/file"))
        try:
            assert os.path.basename(saved).startswith("in-process")
            with open(saved, "rb") as f:
                assert f.read() == body
        finally:
            os.remove(saved)
            page.close()


def test_a_ticking_thread_runs_during_launch_wait_for_a_slow_request_and_the_last_drop(tmp_path, server):
    with ticking() as stamps:
        start = time.monotonic()
        browser = launch_browser(tmp_path)
        launched = time.monotonic()
        page = browser.new_page()
        waited_from = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            page.wait_for("#missing", timeout_ms=800)
        waited_to = time.monotonic()
        assert info.value.kind == "timeout"
        session = quorvale_rs.Session()
        asked = time.monotonic()
        assert session.get(server.url("/delay/800")).status_code == 200
        answered = time.monotonic()
        del page
        dropping = time.monotonic()
        del browser  # the last handle: it ends the browser's process and threads
        dropped = time.monotonic()
    # The ticker notes the time every 5 ms; a call that held the interpreter would leave a gap.
    assert ticks_within(stamps, start, launched) >= (launched - start) / 0.005 / 4
    assert ticks_within(stamps, waited_from, waited_to) >= 40
    assert ticks_within(stamps, asked, answered) >= 40
    assert ticks_within(stamps, dropping, dropped) >= 2  # ending a browser takes tens of milliseconds
    assert wait_until(lambda: list(tmp_path.iterdir()) == [])


CHILD = textwrap.dedent("""
    import sys, threading, quorvale_rs
    case, tmp, url = sys.argv[1], sys.argv[2], sys.argv[3]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[4:], tmp_path=tmp)
    page = browser.new_page()
    if case == "a thread waits on the page":
        started = threading.Event()
        def wait():
            started.set()
            try:
                page.wait_for("#never", timeout_ms=60000)
            except RuntimeError:
                pass
        threading.Thread(target=wait, daemon=True).start()
        started.wait()
    elif case == "a thread waits on a slow server":
        started = threading.Event()
        def fetch():
            started.set()
            quorvale_rs.Session().get(url)
        threading.Thread(target=fetch, daemon=True).start()
        started.wait()
    elif case == "kept in a cycle":
        holder = [page]
        holder.append(holder)
        del page
    print("ready", flush=True)
""")


@pytest.mark.parametrize("case", [
    "kept", "a thread waits on the page", "a thread waits on a slow server", "kept in a cycle",
])
def test_a_browser_kept_until_the_interpreter_exits_is_closed(tmp_path, server, case):
    child = subprocess.run(
        [sys.executable, "-c", CHILD, case, str(tmp_path), server.url("/delay/5000"), *BROWSER_ARGS],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "ready\n"
    # Closed at exit, not left to the watchdog: the directories are gone as the child ends.
    assert list(tmp_path.iterdir()) == []
    assert wait_until(lambda: not processes_mentioning(str(tmp_path)), 5)


LAUNCHING_CHILD = textwrap.dedent("""
    import os, sys, threading, quorvale_rs
    fake, tmp = sys.argv[1], sys.argv[2]
    def launch():
        quorvale_rs.Browser.launch(browser_path=fake, tmp_path=tmp)
    threading.Thread(target=launch, daemon=True).start()
    def started():
        # The browser's command line names tmp; so does this process's own.
        for name in os.listdir("/proc"):
            if name == str(os.getpid()):
                continue
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if tmp.encode() in f.read():
                        return True
            except OSError:
                pass
        return False
    while not started():
        threading.Event().wait(0.005)
    print("launching", flush=True)
""")


def test_a_launch_under_way_when_the_interpreter_exits_is_ended_by_then(tmp_path):
    # A browser that never announces its endpoint: the launch waits for it when the child exits.
    fake = tmp_path / "browser"
    fake.write_text("#!/bin/sh\nwhile :; do sleep 0.05; done\n")
    fake.chmod(0o755)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    child = subprocess.run([sys.executable, "-c", LAUNCHING_CHILD, str(fake), str(tmp)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "launching\n"
    # Ended and cleaned up before the child was gone, not later by the watchdog.
    assert list(tmp.iterdir()) == []
    assert not processes_mentioning(str(tmp))


@pytest.mark.parametrize("case", ["goto", "wait_for", "handle_alert", "interceptor.wait"])
def test_a_call_in_flight_ends_when_another_thread_closes_the_browser(tmp_path, server, case):
    def descriptors():
        return sorted(os.readlink(f"/proc/self/fd/{fd}").split(":[")[0] for fd in os.listdir("/proc/self/fd")
                      if os.path.exists(f"/proc/self/fd/{fd}"))

    launch_browser(tmp_path).close()  # what this thread keeps for its later calls
    before = descriptors()
    # A goto that failed would otherwise pause a minute before its next attempt.
    browser = launch_browser(tmp_path, retry_interval_millis=60000)
    page = browser.new_page()
    interceptor = page.intercept()
    interceptor.start(["/never"])
    calls = {
        "goto": lambda: page.goto(server.url("/delay/20000")),
        "wait_for": lambda: page.wait_for("#never", timeout_ms=60000),
        "handle_alert": lambda: page.handle_alert(True, None, 60000),
        "interceptor.wait": lambda: interceptor.wait(),
    }
    raised = []

    def call():
        try:
            calls[case]()
        except RuntimeError as e:
            raised.append(e)

    server.reset()
    thread = threading.Thread(target=call)
    thread.start()
    if case == "goto":
        assert wait_until(lambda: any(r["path"] == "/delay/20000" for r in server.requests()))
    else:
        time.sleep(0.3)
    browser.close()
    thread.join(30)
    assert not thread.is_alive()
    assert len(raised) == 1 and raised[0].kind in ("page_operation", "browser_operation"), raised
    assert wait_until(lambda: list(tmp_path.iterdir()) == [])
    # The call that ended last let go of the connection and the event loops, though the page
    # and its interceptor are still held.
    left = descriptors()
    assert [d for d in set(left) if left.count(d) > before.count(d)] == []


def test_threads_typing_into_fields_of_one_tab_each_reach_their_own(browser, server):
    # Each call focuses its field and then types there: another thread's focus (or click) in
    # between would take the text into its field while the call returned normally.
    page = open_page(browser, server, "/input/typing.html")
    rounds = 12
    typed = {"#empty": "e", "#free-input": "f", "#needed": "n"}
    done = {locator: 0 for locator in typed}
    failures = []

    def typist(locator):
        field = page.find(locator)
        for _ in range(rounds):
            try:
                field.input(typed[locator], timeout_ms=10000)
                done[locator] += 1
            except RuntimeError as e:
                failures.append((locator, str(e)))

    def clearer():
        field = page.find("#prefilled")
        for _ in range(rounds):
            field.clear(timeout_ms=10000)

    def clicker():
        field = page.find("#in-form")
        for _ in range(rounds):
            field.click(timeout_ms=10000)

    workers = [threading.Thread(target=typist, args=(locator,)) for locator in typed]
    workers += [threading.Thread(target=clearer), threading.Thread(target=clicker)]
    run_to_the_end(workers, 120)
    assert failures == []
    last = {}
    for line in (page.find("#log").text() or "").split("\n"):
        if line.startswith("input:"):
            name, _, value = line[len("input:"):].partition("=")
            last[name] = value
    assert last == {"empty": "e" * rounds, "free-input": "f" * rounds, "needed": "n" * rounds, "prefilled": ""}
    page.close()


def test_xpath_lookups_below_one_element_from_several_threads_each_find_their_own(browser, server):
    # Such look-ups tag their matches with a temporary attribute; two of them tagging the same
    # nodes at once must not take each other's tags away.
    page = open_page(browser, server, "/frames/child.html")
    box = page.find("#box")
    body = page.find("xpath://body")
    results = []
    failures = []

    def look(round_robin):
        for k in range(15):
            try:
                if (k + round_robin) % 2:
                    results.append(("all", [e.text() for e in body.find_all("xpath:.//p")]))
                else:
                    results.append(("one", box.find("xpath:./a").text()))
            except RuntimeError as e:
                failures.append(str(e))

    workers = [threading.Thread(target=look, args=(i,)) for i in range(6)]
    run_to_the_end(workers, 60)
    assert failures == []
    assert {r for kind, r in results if kind == "one"} == {"a1"}
    assert {tuple(r) for kind, r in results if kind == "all"} == {("in one", "in two")}
    assert page.find_all("css:[data-quorvale-marker]") == []
    page.close()


def test_active_element_from_several_threads_is_the_focused_field_for_each(browser, server):
    page = open_page(browser, server, "/input/typing.html")
    page.find("#empty").focus()
    ids = []
    failures = []

    def ask():
        for _ in range(15):
            try:
                ids.append(page.active_element().attr("id"))
            except RuntimeError as e:
                failures.append(str(e))

    workers = [threading.Thread(target=ask) for _ in range(6)]
    run_to_the_end(workers, 60)
    assert failures == []
    assert set(ids) == {"empty"}
    assert page.find_all("css:[data-quorvale-page-marker]") == []
    page.close()


def test_a_scroll_while_another_thread_takes_a_whole_page_screenshot_stays(browser, server):
    # The capture scrolls through the page and back to where it found it; a scroll that
    # returned meanwhile was put back by it.
    page = open_page(browser, server, "/body?ct=text/html&text=" + urllib.parse.quote(
        "<!DOCTYPE html><html><body style='margin:0'><div style='height:6000px'>tall</div>"
        "<script>onscroll = () => document.body.dataset.y = Math.round(scrollY)</script></body></html>"))
    body = page.find("css:body")
    for _ in range(3):
        page.scroll_to_location(0, 1000)
        assert wait_until(lambda: body.attr("data-y") == "1000")
        shots = []
        capture = threading.Thread(target=lambda: shots.append(page.screenshot(full_page=True)))
        capture.start()
        # The capture has begun once it moved the page.
        assert wait_until(lambda: body.attr("data-y") != "1000")
        page.scroll_to_location(0, 2000)
        capture.join(30)
        assert shots and shots[0].startswith(b"\x89PNG")
        # One pixel further, so that a scroll event tells where the page is now.
        page.scroll_down(1)
        assert wait_until(lambda: body.attr("data-y") in ("1001", "2001"))
        assert body.attr("data-y") == "2001"
    page.close()


@pytest.mark.parametrize("move", ["set_zoom_factor", "scroll_to_location", "whole-page screenshot"])
def test_clicks_while_another_thread_moves_the_layout_each_reach_their_element(browser, server, move):
    # A zoom, scroll or capture between a click's press and its release sent the release to
    # whatever came under the pointer: the click failed though its element stood still.
    buttons = "".join(f"<button id=b{i} style='display:block;width:200px;height:150px' "
                      f"onclick=\"document.title += '{i},'\">{i}</button>" for i in range(40))
    page = open_page(browser, server, "/body?ct=text/html&text=" + urllib.parse.quote(
        f"<!DOCTYPE html><html><title></title><body style='margin:0'>{buttons}</body></html>"))
    stop = threading.Event()
    moves = []
    actions = {
        "set_zoom_factor": lambda i: page.set_zoom_factor([1, 2, 0.5, 1.5][i % 4]),
        "scroll_to_location": lambda i: page.scroll_to_location(0, (i * 700) % 5000),
        "whole-page screenshot": lambda i: page.screenshot(full_page=True),
    }

    def mover():
        while not stop.is_set():
            actions[move](len(moves))
            moves.append(True)
            time.sleep(0.01)

    worker = threading.Thread(target=mover)
    worker.start()
    clicked, failures = [], []
    try:
        for i in range(10):
            k = (i * 7) % 40
            try:
                page.click(f"#b{k}", timeout_ms=10000)
                clicked.append(str(k))
            except RuntimeError as e:
                failures.append(str(e))
    finally:
        stop.set()
        worker.join(30)
    assert len(moves) >= 3  # the layout did move while the clicks ran
    assert failures == []
    assert page.title().strip(",").split(",") == clicked
    page.reset_zoom_factor()
    page.close()
