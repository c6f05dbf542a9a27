"""Navigation and dialogs on a browser, or a tab's renderer, that stopped answering (SIGSTOP):
each call ends by its own deadline with a time-out, not after a command time-out for each of its
steps, and the browser goes on as before once it runs again."""

import os
import signal
import threading
import urllib.parse

import pytest

from conftest import launch_browser, processes_mentioning, wait_until

PAGE_LOAD_S = 2
RETRIES = 1
SLACK = 1.0  # how far a step begun before a deadline may run past it
# Generous for a loaded machine, and still far below the 30 s command time-out that one step
# left unbounded costs.
WATCHDOG_MARGIN = 8.0
ONE_ATTEMPT = PAGE_LOAD_S + SLACK
GOTO = (RETRIES + 1) * ONE_ATTEMPT


def shown(page, url):
    # "none" mode does not wait for the document
    page.goto(url)
    assert wait_until(lambda: page.url() == url and page.ready_state() == "complete")


def at_second(page, server):
    shown(page, server.url("/pages/first.html"))
    shown(page, server.url("/pages/second.html"))


def back_at_first(page, server):
    at_second(page, server)
    assert page.back() is True


def goto_second(page, server):
    page.goto(server.url("/pages/second.html"))


# name: (load mode, the page's history before, the call, its bound in s)
CASES = {
    "goto normal": ("normal", back_at_first, goto_second, GOTO),
    "goto eager": ("eager", back_at_first, goto_second, GOTO),
    "goto none": ("none", back_at_first, goto_second, GOTO),
    "refresh": ("normal", at_second, lambda p, s: p.refresh(), ONE_ATTEMPT),
    "back": ("normal", at_second, lambda p, s: p.back(), ONE_ATTEMPT),
    "forward": ("normal", back_at_first, lambda p, s: p.forward(), ONE_ATTEMPT),
    "wait_for_doc_loaded": ("normal", at_second, lambda p, s: p.wait_for_doc_loaded(PAGE_LOAD_S * 1000),
                            ONE_ATTEMPT),
}


def stopped_processes(tmp, which):
    """The browser launched with its directories under `tmp`, or every renderer of it."""
    pids = []
    for pid in processes_mentioning(str(tmp)):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read()
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        # A renderer's command line may be rewritten into one text.
        if which == "renderer" and b"--type=renderer" in line:
            pids.append(pid)
        # beside the browser runs the launcher's watchdog, a shell
        elif which == "browser" and parent == os.getpid() and b"chrom" in line.split(b"\0")[0]:
            pids.append(pid)
    assert pids, which
    return pids


def run_while_stopped(call, pids, limit):
    """Runs `call` in a thread while `pids` are stopped; whether it ended within `limit` seconds,
    and what it returned ("returned") or raised ("raised")."""
    outcome = {}

    def run():
        try:
            outcome["returned"] = call()
        except RuntimeError as e:
            outcome["raised"] = e

    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    worker = threading.Thread(target=run)
    try:
        worker.start()
        worker.join(limit)
        ended = not worker.is_alive()
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
        worker.join(60)
    return ended, outcome


@pytest.mark.parametrize("which", ["browser", "renderer"])
@pytest.mark.parametrize("name", list(CASES))
def test_navigation_on_a_stopped_browser_ends_by_its_deadline(tmp_path, server, name, which):
    mode, history, call, bound = CASES[name]
    b = launch_browser(tmp_path, load_mode=mode, retry_times=RETRIES, retry_interval_millis=0,
                       page_load_timeout_secs=PAGE_LOAD_S)
    try:
        page = b.new_page()
        history(page, server)
        assert wait_until(lambda: page.ready_state() == "complete")
        ended, outcome = run_while_stopped(lambda: call(page, server), stopped_processes(tmp_path, which),
                                           bound + WATCHDOG_MARGIN)
        assert ended, f"{name} still waited {bound + WATCHDOG_MARGIN:.0f} s on, its bound being {bound:.0f} s"
        if name == "wait_for_doc_loaded":
            assert outcome == {"returned": False}, outcome
        else:
            assert "raised" in outcome, outcome
            assert outcome["raised"].kind == "timeout", outcome["raised"]

        # Running again, it answers as before. A renderer that goes on runs the navigating
        # scripts it held first, which races a goto made at once.
        if which == "browser" or mode == "normal":
            shown(page, server.url("/pages/first.html"))
            assert page.title() == "first"
    finally:
        b.close()
    assert wait_until(lambda: not processes_mentioning(str(tmp_path)))


# Counts in its title every navigation a script of it begins; it stays otherwise.
WATCHED = ("<title>stays</title><script>let begun = 0; navigation.addEventListener('navigate', () =>"
           " { document.title = 'navigations begun: ' + ++begun; });</script>")


@pytest.mark.parametrize("which", ["browser", "renderer"])
@pytest.mark.parametrize("mode", ["eager", "none"])
def test_a_goto_that_timed_out_on_a_stopped_browser_does_not_move_the_page_once_it_runs(tmp_path, server, mode,
                                                                                         which):
    b = launch_browser(tmp_path, load_mode=mode, retry_times=RETRIES, retry_interval_millis=0,
                       page_load_timeout_secs=PAGE_LOAD_S)
    try:
        page = b.new_page()
        watched = server.url("/body?ct=text/html&text=" + urllib.parse.quote(WATCHED))
        shown(page, watched)
        stopped = stopped_processes(tmp_path, which)
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        try:
            with pytest.raises(RuntimeError) as info:
                page.goto(server.url("/pages/second.html"))
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
        assert info.value.kind == "timeout", info.value
        # The renderer runs what it was sent in order: the scripts of each attempt, then this.
        assert (page.title(), page.url()) == ("stays", watched)
        assert not any(r["path"] == "/pages/second.html" for r in server.requests())
    finally:
        b.close()


def test_answering_an_open_dialog_on_a_stopped_browser_ends_by_its_deadline(tmp_path, server):
    b = launch_browser(tmp_path)
    try:
        page = b.new_page()
        page.goto(server.url("/hello.html"))
        page.goto("javascript:void(setTimeout(() => alert('x'), 10))")
        assert wait_until(page.has_alert)
        [browser] = stopped_processes(tmp_path, "browser")
        ended, outcome = run_while_stopped(lambda: page.handle_alert(True, None, PAGE_LOAD_S * 1000), [browser],
                                           ONE_ATTEMPT + WATCHDOG_MARGIN)
        assert ended, "the answer waited out the command time-out"
        assert outcome["raised"].kind == "timeout", outcome
        # Running again, the browser takes the answer it was sent.
        assert wait_until(lambda: not page.has_alert())
        assert page.title() == "Hello"
    finally:
        b.close()
