"""Ctrl-C during a call that waits with the interpreter lock released: the call ends at once with
KeyboardInterrupt, and what it waited on stays usable. Each case runs in a child interpreter of
its own, which sends itself SIGINT while the call waits. Last, a handler that itself calls the
module while a call waits."""

import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BROWSER_ARGS, processes_mentioning, wait_until

# Both children: calls[case] on the main thread, which sends itself SIGINT 0.5 s into it. A child
# started from a run in the background of a shell inherits SIGINT ignored: it takes Python's
# handler back, as an interpreter in the foreground has it.
INTERRUPTED_CALL = """
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.5, interrupt).start()
    try:
        calls[case]()
        print("returned")
    except KeyboardInterrupt:
        print("interrupted after %.3f s" % (time.monotonic() - sent[0]))
"""

CHILD = textwrap.dedent("""
    import os, shutil, signal, socket, sys, tempfile, threading, time, quorvale_rs
    case, tmp, slow = sys.argv[1], sys.argv[2], sys.argv[3]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[4:], tmp_path=tmp)
    page = browser.new_page()
    session = quorvale_rs.Session()
    listener = page.listen()
    interceptor = page.intercept()
    if case == "listener.wait":
        listener.start(["/never"])
    if case == "interceptor.wait":
        interceptor.start(["/never"])
    if case in ("refresh", "back"):
        # answered at once the first time only
        page.goto(slow.replace("/delay/20000", "/slow-again/%d?ms=20000" % os.getpid()))
    if case == "back":
        page.goto(slow.replace("/delay/20000", "/hello.html"))
    # An endpoint that takes connections and never answers.
    endpoint = socket.socket()
    endpoint.bind(("127.0.0.1", 0))
    endpoint.listen(8)
    tools = tempfile.mkdtemp()
    silent = os.path.join(tools, "silent")
    with open(silent, "w") as f:
        f.write("#!/bin/sh\\nsleep 30\\n")
    os.chmod(silent, 0o755)
    calls = {
        "wait_for": lambda: page.wait_for("#never", 20000),
        "handle_alert": lambda: page.handle_alert(True, None, 20000),
        "listener.wait": lambda: listener.wait(),
        "interceptor.wait": lambda: interceptor.wait(),
        "goto": lambda: page.goto(slow),
        "refresh": lambda: page.refresh(),
        "back": lambda: page.back(),
        "Session.get": lambda: session.get(slow),
        # in the pause before the second attempt
        "Session.get.retried": lambda: session.get(slow.replace("/delay/20000", "/status/503")),
        # the head came; half the body did, the rest is 20 s away
        "Session.get.body": lambda: session.get(slow.replace("/delay/20000", "/pause/100000?ms=20000")),
        "Page.download": lambda: page.download(slow),
        "Page.click": lambda: page.click("#never", 20000),
        # a head is never shown
        "Element.wait_until_displayed": lambda: page.find("css:head").wait_until_displayed(20000),
        "Browser.connect": lambda: quorvale_rs.Browser.connect("127.0.0.1:%d" % endpoint.getsockname()[1]),
        # A second browser that never announces its endpoint, started beside the first.
        "Browser.launch": lambda: quorvale_rs.Browser.launch(
            browser_path=silent, headless=True, no_sandbox=True, tmp_path=tmp),
    }
""" + INTERRUPTED_CALL + """    if case == "Browser.launch":
        # The interrupted launch has ended its process and removed its directories by now.
        assert len([d for d in os.listdir(tmp) if d.startswith("quorvale-browser-")]) == 1
        def cmdline(pid):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    return f.read()
            except OSError:
                return b""
        assert not any(silent.encode() in cmdline(p) for p in os.listdir("/proc") if p.isdigit())
    # What the call waited on answers at once afterwards.
    asked = time.monotonic()
    if case.startswith("Session.get"):
        answer = session.get(slow.replace("/delay/20000", "/status/204")).status_code
    else:
        answer = page.title()
    print("answered %r after %.3f s" % (answer, time.monotonic() - asked))
    if case == "listener.wait":
        listener.stop()
    if case == "interceptor.wait":
        interceptor.stop()
    shutil.rmtree(tools)
""")

CASES = ["wait_for", "handle_alert", "listener.wait", "interceptor.wait", "goto", "refresh", "back", "Session.get",
         "Session.get.retried", "Session.get.body", "Page.download", "Page.click", "Element.wait_until_displayed",
         "Browser.launch", "Browser.connect"]
# The title the page answers with after the interrupted call: the load it began was stopped.
TITLE_AFTER = {"refresh": "'hit 1'", "back": "'Hello'"}


@pytest.mark.parametrize("case", CASES)
def test_sigint_ends_a_waiting_call_at_once_and_leaves_it_usable(tmp_path, server, case):
    child = subprocess.run(
        [sys.executable, "-c", CHILD, case, str(tmp_path), server.url("/delay/20000"), *BROWSER_ARGS],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == 2, child.stdout + child.stderr
    interrupted = lines[0].split()
    answer, took = re.fullmatch(r"answered (.*) after (\S+) s", lines[1]).groups()
    assert interrupted[0] == "interrupted", child.stdout
    assert float(interrupted[2]) < 5  # not held for the 20 s the call waits on
    assert answer == ("204" if case.startswith("Session.get") else TITLE_AFTER.get(case, "''"))
    assert float(took) < 5  # not held back by what the interrupted call had started
    # Nothing is left after the child's exit.
    assert list(tmp_path.iterdir()) == []
    assert wait_until(lambda: not processes_mentioning(str(tmp_path)), 5)


# A child's large offline page (130 000 blocks unless told), its file removed once read.
LARGE_DOCUMENT = textwrap.dedent("""
    import os, tempfile, quorvale_rs
    def large_document(block='<div class="item"><a href="/x">link</a><p>a <b>b</b></p></div>', count=130000):
        path = os.path.join(tempfile.mkdtemp(), "big.html")
        with open(path, "w") as f:
            f.write("<!doctype html><body>" + (block + "\\n") * count)
        document = quorvale_rs.Session().get(path).document
        os.remove(path)
        os.rmdir(os.path.dirname(path))
        return document
""")


# Calls that run long without a browser: 100 000 lines against the same lines reversed keep the
# exact search busy for about a minute; the first look-up in a large page parses it for seconds.
OFFLINE_CHILD = LARGE_DOCUMENT + textwrap.dedent("""
    import json, os, signal, sys, tempfile, threading, time, quorvale_rs
    case = sys.argv[1]
    if case == "diff_text":
        lines = ["%d\\n" % i for i in range(100000)]
        before, after = "".join(lines), "".join(reversed(lines))
    else:
        document = large_document()
    calls = {"diff_text": lambda: quorvale_rs.diff_text(before, after),
             "Document.find_all": lambda: document.find_all("css:a")}
""" + INTERRUPTED_CALL + """    started = time.monotonic()
    if case == "diff_text":
        print("then", json.loads(quorvale_rs.diff_text("a\\nb\\n", "b\\nb\\n"))["unchanged"])
    else:
        print("then", len(document.find_all("css:a")), "in %.3f s" % (time.monotonic() - started))
""")


def test_sigint_ends_a_long_comparison_and_the_next_one_runs():
    child = subprocess.run([sys.executable, "-c", OFFLINE_CHILD, "diff_text"], capture_output=True, text=True,
                           timeout=50)
    assert child.returncode == 0, child.stderr
    interrupted, then = child.stdout.splitlines()
    assert interrupted.startswith("interrupted after "), child.stdout
    assert then == "then 1"


def test_sigint_ends_the_parse_of_a_large_document_which_the_next_look_up_parses_whole():
    child = subprocess.run([sys.executable, "-c", OFFLINE_CHILD, "Document.find_all"], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    interrupted, then = child.stdout.splitlines()
    assert interrupted.startswith("interrupted after "), child.stdout
    found, whole = then.split()[1], float(then.split()[3])
    assert found == "130000"
    # ended well before the parse would have, which the look-up after it timed in full
    assert float(interrupted.split()[2]) < whole / 3, child.stdout


# A text look-up over a large page, once the page is parsed: SIGINT a quarter into it, however
# long it takes on this machine; a handler that itself reads the document meanwhile.
XPATH_CHILD = LARGE_DOCUMENT + textwrap.dedent("""
    import os, signal, tempfile, threading, time, quorvale_rs
    document = large_document()
    document.find_all("xpath://b[1]")
    started = time.monotonic()
    whole = len(document.find_all("text=link")), time.monotonic() - started
    seen = []
    def handler(signum, frame):
        seen.append(len(document.find_all("xpath://body/div[1]")))
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, handler)
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(whole[1] / 4, interrupt).start()
    try:
        document.find_all("text=link")
        print("returned")
    except KeyboardInterrupt:
        print("interrupted after %.3f s of %.3f s, handler saw %s" % (time.monotonic() - sent[0], whole[1], seen))
    print("then", len(document.find_all("text=link")), "of", whole[0])
""")


def test_sigint_ends_a_text_look_up_in_a_large_document_which_stays_usable():
    child = subprocess.run([sys.executable, "-c", XPATH_CHILD], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    interrupted, then = child.stdout.splitlines()
    took, whole, seen = re.fullmatch(r"interrupted after (\S+) s of (\S+) s, handler saw (.*)", interrupted).groups()
    # ended well before the look-up would have (sent a quarter in, it had three quarters to go;
    # a loaded machine slows either run); the handler's own query was answered
    assert float(took) < float(whole) / 2, child.stdout
    assert seen == "[1]"
    assert then == "then 130000 of 130000"


# Look-ups over 200 000 elements that take seconds (XPath that calls no string function runs
# until the operation limit stops it; CSS whose ~ walks back over thousands of siblings for each
# candidate): SIGINT a quarter into the time that takes; then the document answers as before.
LONG_LOOK_UP_CHILD = LARGE_DOCUMENT + textwrap.dedent("""
    import signal, sys, threading, time
    query = sys.argv[1]
    document = large_document("<div><p><i><b>x</b></i></p></div>", 50000)
    document.find_all("xpath://b[1]")
    started = time.monotonic()
    try:
        document.find_all(query)
    except RuntimeError:
        pass
    whole = time.monotonic() - started
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(whole / 4, interrupt).start()
    try:
        document.find_all(query)
        print("returned")
    except KeyboardInterrupt:
        print("interrupted after %.3f s of %.3f s" % (time.monotonic() - sent[0], whole))
    except RuntimeError as e:
        print("failed: %s" % e)
    print("then", len(document.find_all("xpath://b")))
""")


@pytest.mark.parametrize("query", ["xpath://*[count(ancestor::*) > 3 and count(following::*) > 1]",
                                   "xpath://*[following::*/parent::p]",
                                   "css:div:first-child ~ div:nth-child(n+48000)"])
def test_sigint_ends_a_long_look_up_in_a_large_document_which_stays_usable(query):
    child = subprocess.run([sys.executable, "-c", LONG_LOOK_UP_CHILD, query], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    interrupted, then = child.stdout.splitlines()
    took, whole = re.fullmatch(r"interrupted after (\S+) s of (\S+) s", interrupted).groups()
    assert float(took) < float(whole) / 2, child.stdout
    assert then == "then 50000"


PRESS_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time, quorvale_rs
    case, tmp, url = sys.argv[1], sys.argv[2], sys.argv[3]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[4:], tmp_path=tmp)
    page = browser.new_page()
    page.goto(url)  # new_page(url) does not wait for the document
    field = page.find("#t")
    field.focus()
    # The handlers of the key-down of "q" and of the press on #b keep the page busy for 12 s.
    calls = {"press_key": lambda: field.press_key("q"), "click": lambda: page.find("#b").click(20000)}
""" + INTERRUPTED_CALL + """    # Once the handler is done, the page has had the release too.
    end = time.monotonic() + 30
    while time.monotonic() < end and len(page.find("#log").text().split()) < 2:
        time.sleep(0.1)
    print(" ".join(page.find("#log").text().split()))
    browser.close()
""")


@pytest.mark.parametrize("case, events", [("press_key", "keydown keyup"), ("click", "mousedown mouseup")])
def test_sigint_while_a_press_is_answered_ends_the_call_and_the_release_still_goes(tmp_path, server, case, events):
    child = subprocess.run(
        [sys.executable, "-c", PRESS_CHILD, case, str(tmp_path), server.url("/input/busy.html?busy=12000"),
         *BROWSER_ARGS],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    interrupted, seen = child.stdout.splitlines()
    assert interrupted.split()[0] == "interrupted", child.stdout
    assert float(interrupted.split()[2]) < 5  # not held until the page's busy handler is done
    assert seen == events


# In a child: the pid of the browser it launched with its directories under `tmp`.
BROWSER_PID = """
    def own_browser(pid):
        try:
            with open("/proc/%s/stat" % pid) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\\0")
            # beside it runs the launcher's watchdog, a shell
            return parent == os.getpid() and b"chrom" in argv[0] and any(tmp.encode() in a for a in argv)
        except OSError:
            return False
    [pid] = [int(p) for p in os.listdir("/proc") if p.isdigit() and own_browser(p)]
"""

STOPPED_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time, quorvale_rs
    case, tmp, base = sys.argv[1], sys.argv[2], sys.argv[3]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[4:], tmp_path=tmp)
    page = browser.new_page()
    page.goto(base + "/shortcuts/upload.html")
""" + BROWSER_PID + """
    upload = os.path.join(tmp, "upload.txt")
    with open(upload, "w") as f:
        f.write("x")
    calls = {
        "goto": lambda: page.goto(base + "/hello.html"),
        "new_page": lambda: browser.new_page(),
        "tab_ids": lambda: page.tab_ids(),
        "cookie_header": lambda: page.cookie_header(),
        "click_to_upload": lambda: page.click_to_upload("#single", [upload], 20000),
    }
    os.kill(pid, signal.SIGSTOP)
    try:
""" + textwrap.indent(INTERRUPTED_CALL, "    ") + """    finally:
        os.kill(pid, signal.SIGCONT)
    # Nothing the interrupted call began holds the page: its next chooser is dismissed as usual.
    page.click("#f")
    end = time.monotonic() + 10
    while time.monotonic() < end and "cancel:f" not in (page.find("#log").text() or ""):
        time.sleep(0.05)
    print(" ".join((page.find("#log").text() or "").split()))
    # Nor is a tab left that the call made for nobody.
    while time.monotonic() < end and len(page.tab_ids()) > 1:
        time.sleep(0.05)
    print("tabs", len(page.tab_ids()))
    browser.close()
""")


@pytest.mark.parametrize("case", ["goto", "new_page", "tab_ids", "cookie_header", "click_to_upload"])
def test_sigint_ends_a_call_on_a_browser_that_stopped_answering(tmp_path, server, case):
    child = subprocess.run(
        [sys.executable, "-c", STOPPED_CHILD, case, str(tmp_path), server.url(), *BROWSER_ARGS],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    interrupted, log, tabs = child.stdout.splitlines()
    assert interrupted.split()[0] == "interrupted", child.stdout
    assert float(interrupted.split()[2]) < 5  # not held until the command time-out
    assert log == "click:f cancel:f"
    assert tabs == "tabs 1"


CLOSING_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time, quorvale_rs
    tmp = sys.argv[1]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[2:], tmp_path=tmp)
    browser.new_page()
""" + BROWSER_PID + """
    os.kill(pid, signal.SIGSTOP)  # it would take the close's whole time-out to give up on it
    calls = {"close": browser.close}
    case = "close"
""" + INTERRUPTED_CALL + """    # Ended and reaped, its directories gone, before the call ended.
    print("left", sorted(os.listdir(tmp)), os.path.exists("/proc/%d" % pid))
""")


def test_sigint_during_the_close_of_a_browser_that_stopped_answering_ends_it_at_once(tmp_path):
    child = subprocess.run([sys.executable, "-c", CLOSING_CHILD, str(tmp_path), *BROWSER_ARGS],
                           capture_output=True, text=True, timeout=90)
    assert child.returncode == 0, child.stderr
    interrupted, left = child.stdout.splitlines()
    assert interrupted.split()[0] == "interrupted", child.stdout
    assert float(interrupted.split()[2]) < 15  # the end's grace period, not the 30 s time-out
    assert left == "left [] False"


STUBBORN_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time, quorvale_rs
    tmp, tools = sys.argv[1], sys.argv[2]
    # A browser that ignores SIGTERM and never announces its endpoint: only the kill after the
    # grace period ends it.
    stubborn = os.path.join(tools, "stubborn")
    with open(stubborn, "w") as f:
        f.write("#!/bin/sh\\ntrap '' TERM\\nsleep 30 &\\nwait\\nwait\\n")
    os.chmod(stubborn, 0o755)
    # A timer as a sampling profiler sets one: a signal every millisecond, handled and ignored.
    signal.signal(signal.SIGALRM, lambda *args: None)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    calls = {"launch": lambda: quorvale_rs.Browser.launch(browser_path=stubborn, headless=True, no_sandbox=True,
                                                           tmp_path=tmp)}
    case = "launch"
""" + INTERRUPTED_CALL + """    signal.setitimer(signal.ITIMER_REAL, 0)
""")


def test_a_stream_of_signals_does_not_hold_back_the_end_of_a_browser_that_ignores_sigterm(tmp_path):
    tools = tmp_path / "tools"
    tools.mkdir()
    profiles = tmp_path / "profiles"
    profiles.mkdir()
    child = subprocess.run([sys.executable, "-c", STUBBORN_CHILD, str(profiles), str(tools)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    interrupted = child.stdout.split()
    assert interrupted[0] == "interrupted", child.stdout
    assert float(interrupted[2]) < 10  # the grace period, not the 30 s the stub would run
    assert list(profiles.iterdir()) == []
    assert not processes_mentioning(str(tools))


@pytest.mark.parametrize("outer", ["wait_for", "click"])
def test_a_handler_that_calls_the_module_during_a_wait_has_its_own_time_outs(browser, server, outer):
    page = browser.new_page()
    page.goto(server.url("/hello.html"))
    seen = []

    def handler(signum, frame):
        time.sleep(1.6)  # past the deadline of the call it interrupted, and its slack
        seen.append((page.url(), page.snapshot().find("css:h1").text(), page.find("css:h1").text()))

    calls = {"wait_for": lambda: page.wait_for("#nowhere", 500),
             "click": lambda: page.click("#nowhere", timeout_ms=500)}
    before = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            calls[outer]()
        except RuntimeError as err:
            assert err.kind == "timeout"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    heading = page.find("css:h1").text()
    assert seen == [(server.url("/hello.html"), heading, heading)]
    page.close()


# A signal handler is Python code like any other: while it runs, the call the main thread is in
# waits at a safe point, and the handler's own calls work. calls[case] on the main thread, which
# sends itself SIGUSR1 0.5 s into it, while the call waits for an answer; the handler reads the
# page or closes the browser.
HANDLER_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, quorvale_rs
    case, action, tmp, base = sys.argv[1:5]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[5:], tmp_path=tmp)
    page = browser.new_page()
    session = quorvale_rs.Session()
    # With ?after, the page is busy by itself from 0.3 s to 2.8 s: the wait's poll then waits.
    page.goto(base + ("/input/busy.html?after=300" if case == "wait_for" else "/input/busy.html"))
    calls = {
        "goto": lambda: page.goto(base + "/delay/1500"),
        "click": lambda: page.find("#b").click(20000),  # the press's handler is busy for 2.5 s
        "wait_for": lambda: page.wait_for("#late", 20000),
        "Session.get": lambda: session.get(base + "/delay/1500"),
        # with the browser stopped until the handler: the call waits holding the browser's lock
        "new_page": lambda: browser.new_page(),
    }
""" + BROWSER_PID + """
    if case == "new_page":
        os.kill(pid, signal.SIGSTOP)
    def on_usr1(sig, frame):
        os.kill(pid, signal.SIGCONT)
        if action == "close":
            browser.close()
            print("closed")
        elif action == "click":
            try:
                page.find("#t").click(1000)
                print("clicked")
            except RuntimeError as e:
                print("click raised", e.kind)
        else:
            shot = page.screenshot()
            print("read", page.url().startswith(base), type(page.title()).__name__, shot[:4] == b"\\x89PNG")
    signal.signal(signal.SIGUSR1, on_usr1)
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    try:
        calls[case]()
        print("returned")
    except RuntimeError as e:
        print("raised", e.kind, e)
    if action != "close":
        browser.close()
""")


@pytest.mark.parametrize("action", ["read", "close"])
@pytest.mark.parametrize("case", ["goto", "click", "wait_for", "Session.get", "new_page"])
def test_a_signal_handler_calls_the_module_while_the_main_thread_waits_in_a_call(tmp_path, server, case, action):
    child = subprocess.run(
        [sys.executable, "-c", HANDLER_CHILD, case, action, str(tmp_path), server.url(), *BROWSER_ARGS],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    handled, outcome = child.stdout.splitlines()
    if action == "read":
        # The call goes on afterwards as if nothing had happened.
        assert (handled, outcome) == ("read True str True", "returned")
    else:
        assert handled == "closed"
        if case == "Session.get":
            assert outcome == "returned"
        else:
            # The browser went under the call: it fails as when another thread closes it.
            kind = "browser_operation" if case == "new_page" else "page_operation"
            assert outcome.split()[:2] == ["raised", kind], outcome
            assert "session detached" in outcome or "connection closed" in outcome, outcome
    assert list(tmp_path.iterdir()) == []
    assert wait_until(lambda: not processes_mentioning(str(tmp_path)), 5)


# A handler's click on the tab whose click it interrupted needs the tab's pointer, which that
# click holds until the handler is done: it fails at its own time-out, and the interrupted click
# then goes on.
def test_a_handlers_click_on_the_tab_of_the_click_it_interrupted_fails_at_its_time_out(tmp_path, server):
    child = subprocess.run(
        [sys.executable, "-c", HANDLER_CHILD, "click", "click", str(tmp_path), server.url(), *BROWSER_ARGS],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["click raised timeout", "returned"]
    assert list(tmp_path.iterdir()) == []
    assert wait_until(lambda: not processes_mentioning(str(tmp_path)), 5)


# While the main thread runs a handler in the middle of a call, other threads' calls on the same
# browser go on: the main thread may have been the one reading the browser's answers.
STALL_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time, quorvale_rs
    tmp, base = sys.argv[1:3]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[3:], tmp_path=tmp)
    page = browser.new_page()
    other = browser.new_page()
    other.goto(base + "/hello.html")
    slept = []
    def on_usr1(sig, frame):
        slept.append(time.monotonic())
        time.sleep(1.5)
        slept.append(time.monotonic())
    signal.signal(signal.SIGUSR1, on_usr1)
    answered = []
    stop = threading.Event()
    def titles():
        while not stop.is_set():
            other.title()
            answered.append(time.monotonic())
    reader = threading.Thread(target=titles)
    reader.start()
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    page.goto(base + "/delay/3000")
    stop.set()
    reader.join()
    start, end = slept
    print(len([t for t in answered if start < t < end]))
    browser.close()
""")


def test_other_threads_calls_go_on_while_the_main_thread_runs_a_signal_handler(tmp_path, server):
    child = subprocess.run([sys.executable, "-c", STALL_CHILD, str(tmp_path), server.url(), *BROWSER_ARGS],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) >= 3, child.stdout


# Ctrl-C while the interceptor switches on or off, with the browser stopped so that the call is
# waiting for it when the signal comes (it goes on again 1 s in). Whatever the interrupted call
# had begun, no request of the page may stay paused afterwards.
INTERCEPT_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time, quorvale_rs
    case, tmp, base = sys.argv[1], sys.argv[2], sys.argv[3]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[4:], tmp_path=tmp)
    page = browser.new_page()
    interceptor = page.intercept()
    fetcher = base + "/intercept/fetcher.html?" + "&".join("f=%%2Fecho%%2F%d" % n for n in range(5))
""" + BROWSER_PID + """
    if case == "stop":
        interceptor.start(["/echo/"])
        page.goto(fetcher)
        taken = [interceptor.wait(5000) for _ in range(5)]  # handed out, not answered
    calls = {"start": lambda: interceptor.start(["/echo/"]), "stop": interceptor.stop}
    os.kill(pid, signal.SIGSTOP)
    threading.Timer(1.0, os.kill, (pid, signal.SIGCONT)).start()
""" + INTERRUPTED_CALL + """    if case == "start":
        page.goto(fetcher)
    end = time.monotonic() + 10
    while time.monotonic() < end and page.title() != "done":
        time.sleep(0.05)
    got = json.loads(page.find("#out").text() or "{}")
    print("settled", sorted(v.get("status", 0) for v in got.values()), interceptor.is_listening)
    browser.close()
""")


@pytest.mark.parametrize("case", ["start", "stop"])
def test_sigint_while_the_interceptor_switches_leaves_no_request_paused(tmp_path, server, case):
    child = subprocess.run(
        [sys.executable, "-c", INTERCEPT_CHILD, case, str(tmp_path), server.url(), *BROWSER_ARGS],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    interrupted, settled = child.stdout.splitlines()
    assert interrupted.split()[0] == "interrupted", child.stdout
    # A start gives up at once; a stop first lets go of what it took out of the interceptor.
    assert float(interrupted.split()[2]) < (0.5 if case == "start" else 5)
    assert settled == "settled [200, 200, 200, 200, 200] False"


# Ctrl-C while the page is still working out a look-up that marks what it finds: the marks
# the page makes after the call ended are taken away again. The page is busy for 3 s from the
# call on: by itself (the active element), with the look-up's own XPath (a quadratic one over
# 8000 elements), or from the moment the look-up marks an element (a mutation observer).
MARK_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time, urllib.parse, urllib.request, quorvale_rs
    case, tmp, base = sys.argv[1], sys.argv[2], sys.argv[3]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[4:], tmp_path=tmp)
    page = browser.new_page()
    if case == "active_element":
        key = "mark-%d" % os.getpid()
        page.goto(base + "/pages/spin.html?key=%s&after=500&ms=3000" % key)
        log = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        while not any(r["path"] == "/count/" + key for r in json.loads(log.open(base + "/__requests").read())):
            time.sleep(0.02)
    elif case == "Page.frame of no frame":
        # Busy from the moment the owner is marked: the search for its frame waits.
        busy = ("<p id=p>no frame</p><script>new MutationObserver(() => { const end = Date.now() + 3000; "
                "while (Date.now() < end) {} }).observe(document.body, {attributes: true, subtree: true})</script>")
        page.goto(base + "/body?ct=text/html&text=" + urllib.parse.quote(busy))
    else:
        many = "<script>for (let i = 0; i < 8000; i++) document.write('<div></div>')</script>"
        page.goto(base + "/body?ct=text/html&text=" + urllib.parse.quote(many))
        body = page.find("css:body")
    calls = {"active_element": page.active_element,
             "Page.frame of no frame": lambda: page.frame("#p"),
             "Element.find_all xpath": lambda: body.find_all("xpath:.//div[count(preceding::div) = 7999]")}
""" + INTERRUPTED_CALL + """    end = time.monotonic() + 20
    marked = "css:[data-quorvale-page-marker], [data-quorvale-marker]"
    while time.monotonic() < end and page.find_all(marked):
        time.sleep(0.05)
    print("marked", len(page.find_all(marked)))
    browser.close()
""")


@pytest.mark.parametrize("case", ["active_element", "Element.find_all xpath", "Page.frame of no frame"])
def test_sigint_during_a_marking_look_up_leaves_no_mark_in_the_page(tmp_path, server, case):
    child = subprocess.run([sys.executable, "-c", MARK_CHILD, case, str(tmp_path), server.url(), *BROWSER_ARGS],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    interrupted, marked = child.stdout.splitlines()
    assert interrupted.split()[0] == "interrupted", child.stdout
    assert float(interrupted.split()[2]) < 1  # not held until the page is done
    assert marked == "marked 0"
