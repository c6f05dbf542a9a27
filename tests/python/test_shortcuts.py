"""Page shortcuts as Python programs use them: click, input, text and attr by locator, removal,
uploads through a click, a click that opens a new tab; their waits, their diagnostic attributes
and the interpreter lock."""

import json
import os
import threading
import time
import urllib.parse

import pytest

from conftest import launch_browser, open_page, ticking, wait_until
from quorvale_rs import Page

# The class's members in their registration order, the shortcuts among them.
PAGE_MEMBERS = [
    "goto", "refresh", "back", "forward", "ready_state", "is_loading", "wait_for_doc_loaded", "scroll_to_top",
    "scroll_to_bottom", "scroll_to_location", "scroll_up", "scroll_down", "scroll_left", "scroll_right", "has_alert",
    "alert_text", "handle_alert", "tabs_count", "tab_ids", "new_page", "activate_tab", "close_tab", "activate",
    "window_id", "cookie_header", "set_cookie", "remove_cookie", "clear_cookies", "set_session_storage",
    "set_local_storage", "download", "download_to", "active_element", "remove_element", "set_upload_files",
    "click_to_upload", "click_for_new_page", "zoom_factor", "set_zoom_factor", "reset_zoom_factor",
    "clipboard_read_text", "clipboard_write_text", "url", "title", "html", "wait_for", "screenshot",
    "save_screenshot", "listen", "intercept", "close", "frame", "find", "find_all", "snapshot", "click", "input",
    "text", "attr",
]

DIAGNOSTIC = ("operation", "locator", "url", "timeout", "matched_count", "element_state", "failure_reason")


@pytest.fixture(scope="module")
def short_browser(tmp_path_factory):
    """A browser whose implicit wait is 300 ms, for the shortcuts that wait with it."""
    b = launch_browser(tmp_path_factory.mktemp("short"), base_timeout_secs=0.3)
    yield b
    b.close()


def counts(page):
    """Clicks per element id as the actions page counted them."""
    text = page.find("#counts").text() or ""
    return dict(line.split("=") for line in text.split("\n") if line)


def log_lines(page):
    return [line for line in (page.find("#log").text() or "").split("\n") if line]


def diagnostic(error):
    return {name: getattr(error, name) for name in DIAGNOSTIC}


def test_members_keep_their_order():
    assert [name for name in vars(Page) if not name.startswith("__")] == PAGE_MEMBERS


def test_click_waits_for_a_late_button_and_clicks_it_once(browser, server):
    page = open_page(browser, server, "/shortcuts/actions.html?late=300")
    start = time.monotonic()
    page.click("css:#btn", timeout_ms=3000)
    assert time.monotonic() - start >= 0.25
    assert counts(page) == {"btn": "1"}


def test_click_time_out_carries_the_wait_in_its_diagnostic(browser, server):
    page = open_page(browser, server, "/shortcuts/actions.html")
    # The upper bounds: its own time-out, not the browser's implicit wait of 10 s.
    for timeout_ms, least, most in ((300, 0.3, 5.0), (0, 0.0, 5.0)):
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            page.click("  css:#never ", timeout_ms=timeout_ms)
        took = time.monotonic() - start
        assert least <= took < most, timeout_ms
        e = info.value
        assert e.kind == "timeout"
        assert diagnostic(e) == {
            "operation": "click", "locator": "css:#never", "url": page.url(), "timeout": timeout_ms,
            # nothing matched: no element, so no state of one
            "matched_count": 0, "element_state": None, "failure_reason": str(e),
        }
        assert str(e).startswith("timeout waiting for locator: wait for element timed out: css:#never (")


def test_click_on_a_covered_button_fails_without_clicking(browser, server):
    page = open_page(browser, server, "/shortcuts/actions.html")
    with pytest.raises(RuntimeError) as info:
        page.click("#covered", timeout_ms=300)
    e = info.value
    assert e.kind == "page_operation"
    assert (e.operation, e.locator, e.matched_count, e.element_state) == ("click", "#covered", 1, "not actionable")
    assert e.failure_reason == str(e) == "page operation failed: click failed because element is covered by div#overlay"
    assert counts(page) == {}


def test_a_bad_locator_fails_at_once_without_diagnostic(browser, server):
    page = open_page(browser, server, "/shortcuts/actions.html")
    for call in (lambda: page.click("", timeout_ms=60000), lambda: page.input("", "a"), lambda: page.text(""),
                 lambda: page.attr("", "id")):
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            call()
        assert time.monotonic() - start < 5.0  # half the implicit wait of 10 s
        assert info.value.kind == "unsupported_locator"
        assert all(v is None for v in diagnostic(info.value).values())


def test_input_types_without_clearing(browser, server):
    page = open_page(browser, server, "/shortcuts/actions.html")
    # The text goes after the old value, and then where the caret of the focused field is.
    page.input("css:#q", "abc")
    assert page.text("#mirror") == "xabc"
    page.input("#q", "d", timeout_ms=500)
    assert page.text("#mirror") == "xabcd"
    with pytest.raises(RuntimeError) as info:
        page.input("#none", "d", timeout_ms=200)
    assert (info.value.kind, info.value.operation, info.value.matched_count, info.value.element_state,
            info.value.timeout) == ("timeout", "fill", 0, None, 200)


def test_text_and_attr(browser, server):
    page = open_page(browser, server, "/shortcuts/actions.html")
    assert page.text("#out") == "shown text"
    assert page.attr("#link", "data-kind") == "plain"
    assert page.attr("#link", "href") == server.url("/hello.html")
    assert page.attr("#link", "data-missing") is None


def test_text_and_attr_of_a_missing_element_after_the_implicit_wait(short_browser, server):
    page = open_page(short_browser, server, "/shortcuts/actions.html")
    for call, operation in ((lambda: page.text("#gone"), "text"), (lambda: page.attr("#gone", "id"), "attr")):
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            call()
        assert time.monotonic() - start >= 0.3
        e = info.value
        assert e.kind == "timeout"
        assert diagnostic(e) == {
            "operation": operation, "locator": "#gone", "url": page.url(), "timeout": 300,
            "matched_count": 0, "element_state": None, "failure_reason": str(e),
        }


def test_the_implicit_wait_is_the_default_time_out(short_browser, server, tmp_path):
    page = open_page(short_browser, server, "/shortcuts/actions.html")
    upload = tmp_path / "a"
    upload.write_text("a")
    for call, operation in ((lambda: page.click("#gone"), "click"), (lambda: page.input("#gone", "a"), "fill"),
                            (lambda: page.click_to_upload("#gone", [str(upload)]), None)):
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            call()
        assert 0.3 <= time.monotonic() - start < 5.0  # the short implicit wait, not the usual 10 s
        assert (info.value.kind, info.value.operation) == ("timeout", operation)
        assert info.value.timeout == (300 if operation else None)


def test_remove_element(browser, server):
    page = open_page(browser, server, "/shortcuts/actions.html")
    assert page.remove_element(".item") is True
    assert [e.text() for e in page.find_all(".item")] == ["two", "three"]
    assert page.remove_element("#nothing-here") is False
    assert len(page.find_all(".item")) == 2
    with pytest.raises(RuntimeError) as info:
        page.remove_element("")
    assert info.value.kind == "unsupported_locator"
    # A query the browser refuses never ran: an error as find() gives, not "nothing matched".
    for refused in ("css:[[", "xpath://["):
        with pytest.raises(RuntimeError) as info:
            page.remove_element(refused)
        assert info.value.kind == "element_not_found", refused
        with pytest.raises(RuntimeError) as found:
            page.find(refused)
        assert str(info.value) == str(found.value)
    assert len(page.find_all(".item")) == 2


# A form's controls shadow its own members by name, and a page may replace the DOM's methods:
# True only when the element has left the document.
@pytest.mark.parametrize("markup, removed", [
    ('<form id="t"><input name="remove"></form>', True),
    ('<form id="t"><input name="remove"><input name="isConnected"></form>', True),
    ('<p id="t">x</p><script>Element.prototype.remove = function () {};</script>', False),
    ('<p id="t">x</p><script>Element.prototype.remove = function () { throw new Error("no"); };</script>', False),
])
def test_remove_element_says_true_only_when_the_element_is_gone(browser, server, markup, removed):
    page = open_page(browser, server, "/body?ct=text/html&text=" + urllib.parse.quote(markup))
    if removed:
        assert page.remove_element("#t") is True
        assert page.find_all("#t") == []
    else:
        with pytest.raises(RuntimeError) as info:
            page.remove_element("#t")
        assert info.value.kind == "page_operation"
        assert len(page.find_all("#t")) == 1


def test_remove_element_while_a_dialog_holds_the_look_up_back(browser, server):
    markup = urllib.parse.quote('<p id="p">kept</p><button id="ask" onclick="setTimeout(() => alert(1), 10)">ask</button>')
    page = open_page(browser, server, "/body?ct=text/html&text=" + markup)
    page.click("#ask")
    assert wait_until(page.has_alert)
    # No answer about the element can be had: an error as find() gives, not "nothing matched".
    with pytest.raises(RuntimeError) as info:
        page.remove_element("#p")
    assert info.value.kind == "element_not_found"
    assert "dialog is open" in str(info.value)
    page.handle_alert(True)
    assert page.remove_element("#p") is True
    assert page.find_all("#p") == []


@pytest.fixture
def files(tmp_path):
    paths = []
    for name in ("a.txt", "b.txt"):
        p = tmp_path / name
        p.write_text(name)
        paths.append(str(p))
    return paths


def test_click_to_upload(browser, server, files):
    a, b = files
    page = open_page(browser, server, "/shortcuts/upload.html")
    assert page.click_to_upload("css:#f", [a, b]) is True
    assert page.click_to_upload("css:#single", [a, b], timeout_ms=3000) is True
    assert log_lines(page) == ["click:f", "change:f:a.txt,b.txt", "click:single", "change:single:a.txt"]

    with pytest.raises(RuntimeError) as info:
        page.click_to_upload("css:#f", [])
    assert str(info.value) == "page operation failed: upload_files() requires at least one file"
    with pytest.raises(RuntimeError) as info:
        page.set_upload_files([])
    assert str(info.value) == "page operation failed: upload_files() requires at least one file"
    assert log_lines(page)[4:] == []


def test_click_to_upload_by_script_opens_the_chooser(browser, server, files):
    # The browser opens a file chooser only for its user's click: the script click is one.
    a, _ = files
    page = open_page(browser, server, "/shortcuts/upload.html")
    assert page.click_to_upload("#single", [a], timeout_ms=3000, by_js=True) is True
    assert log_lines(page) == ["click:single", "change:single:a.txt"]


def test_click_to_upload_ends_within_its_time_out_when_each_step_is_slow(browser, server, files):
    # The control shows up after 60 % of the time-out and its chooser opens 60 % later: the
    # wait, the click and the chooser share one time-out, so the files are not applied in time.
    a, _ = files
    timeout_ms = 3000
    page = open_page(browser, server, "/shortcuts/late_upload.html?after=1800&open=1800")
    start = time.monotonic()
    assert page.click_to_upload("#late", [a], timeout_ms=timeout_ms) is False
    assert time.monotonic() - start < timeout_ms / 1000 + 1.0
    # Nothing stays armed for the chooser that opens afterwards.
    assert wait_until(lambda: "cancel:hidden-input" in log_lines(page))
    assert "change:hidden-input:a.txt" not in log_lines(page)


def test_uploads_of_two_threads_on_one_tab_each_reach_their_input(browser, server, files):
    # One tab's file choosers are answered in turn: each call's files go to the chooser its own
    # click opened.
    a, b = files
    page = open_page(browser, server, "/shortcuts/upload.html")
    for _ in range(3):
        start = threading.Barrier(2)
        served = {}

        def upload(locator, path):
            start.wait()
            served[locator] = page.click_to_upload(locator, [path], timeout_ms=5000)

        workers = [threading.Thread(target=upload, args=args) for args in (("#f", a), ("#single", b))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert served == {"#f": True, "#single": True}
        changes = sorted(line for line in log_lines(page) if line.startswith("change:"))
        assert changes == ["change:f:a.txt", "change:single:b.txt"]
        page.refresh()
        page.wait_for("#log")


def test_set_upload_files_answers_the_next_chooser(browser, server, files):
    a, _ = files
    page = open_page(browser, server, "/shortcuts/upload.html")
    page.set_upload_files([a])
    page.click("#single")
    assert wait_until(lambda: "change:single:a.txt" in log_lines(page))


def test_a_failed_upload_leaves_no_files_for_the_next_chooser(browser, server, files):
    a, _ = files
    page = open_page(browser, server, "/shortcuts/upload.html")
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        page.click_to_upload("css:#missing", [a], 300)
    assert time.monotonic() - start >= 0.3
    assert info.value.kind == "timeout"
    # An ordinary chooser opens and is dismissed: a cancel, and no file.
    page.click("#f")
    assert wait_until(lambda: len(log_lines(page)) >= 2)
    assert log_lines(page) == ["click:f", "cancel:f"]


def test_an_upload_whose_click_fails_is_withdrawn(browser, server, files):
    a, _ = files
    page = open_page(browser, server, "/shortcuts/upload.html")
    with pytest.raises(RuntimeError) as info:
        page.click_to_upload("#under", [a], timeout_ms=300)
    assert str(info.value) == "page operation failed: click failed because element is covered by div"
    page.click("#single")
    assert wait_until(lambda: len(log_lines(page)) >= 2)
    assert log_lines(page) == ["click:single", "cancel:single"]


def test_set_upload_files_that_fails_leaves_nothing_armed(browser, server, files):
    a, _ = files
    # A frame of another site, added later, has a session of its own, set up when it attaches.
    frame_url = server.other_url("/shortcuts/upload.html")
    markup = urllib.parse.quote(
        '<button id="ask" onclick="setTimeout(() => alert(1), 10)">ask</button>'
        '<button id="add" onclick="const f = document.createElement(\'iframe\'); f.id = \'frm\';'
        f' f.src = \'{frame_url}\'; f.width = 600; f.height = 300; document.body.append(f)">add</button>')
    page = open_page(browser, server, "/body?ct=text/html&text=" + markup)
    page.click("#ask")
    assert wait_until(page.has_alert)
    # The open dialog holds back the interception: the call fails...
    with pytest.raises(RuntimeError) as info:
        page.set_upload_files([a])
    assert info.value.kind == "page_operation"
    page.handle_alert(True)
    page.click("#add")
    frame = page.frame("#frm", timeout_ms=10000)
    frame.find("#single").click()
    # ...and no later chooser gets the files: this one opens and is dismissed as usual.
    assert wait_until(lambda: len(log_lines(frame)) >= 2)
    assert log_lines(frame) == ["click:single", "cancel:single"]


FOLDERS = "page operation failed: the file input chooses folders (webkitdirectory), not files"


@pytest.mark.parametrize("call", ["click_to_upload", "Element.input", "Page.input"])
def test_files_for_a_folder_input_fail_instead_of_choosing_nothing(browser, server, files, call):
    a, _ = files
    page = open_page(browser, server, "/shortcuts/chooser.html")
    with pytest.raises(RuntimeError) as info:
        if call == "click_to_upload":
            page.click_to_upload("#folder", [a], timeout_ms=3000)
        elif call == "Element.input":
            page.find("#folder").input(a)
        else:
            page.input("#folder", a)
    assert (info.value.kind, str(info.value)) == ("page_operation", FOLDERS)
    assert not [line for line in log_lines(page) if line.startswith("change:")]


@pytest.mark.parametrize("opener", ["#folder", "#picker"])
def test_a_chooser_the_files_could_not_answer_releases_the_next_one(browser, server, files, opener):
    a, _ = files
    page = open_page(browser, server, "/shortcuts/chooser.html")
    page.set_upload_files([a])
    # The armed files meet a chooser they cannot answer (a folder input; one without an input).
    page.click(opener)
    assert wait_until(lambda: log_lines(page))
    # The user's next chooser is not held for them: it opens and is dismissed as usual.
    page.click("#plain")
    assert wait_until(lambda: "cancel:plain" in log_lines(page))
    assert "change:plain:a.txt" not in log_lines(page)


@pytest.mark.parametrize("change", ["removed", "replaced by a directory"])
def test_files_gone_before_the_chooser_opens_are_not_handed_to_it(browser, server, files, change):
    # The page would get a file it cannot read.
    a, _ = files
    page = open_page(browser, server, "/shortcuts/upload.html")
    page.set_upload_files([a])
    os.remove(a)
    if change == "replaced by a directory":
        os.mkdir(a)
    page.click("#single")
    assert wait_until(lambda: log_lines(page))
    page.click("#f")
    assert wait_until(lambda: "cancel:f" in log_lines(page))
    assert log_lines(page) == ["click:single", "click:f", "cancel:f"]


def bad_upload_paths(tmp_path):
    """Paths no page may be handed, with how each is refused: (path, refusal, the path named)."""
    real = tmp_path / "real.txt"
    real.write_text("real")
    two_lines = tmp_path / "two\nlines.txt"  # exists, but a line feed splits a path given as text
    two_lines.write_text("x")
    fifo = tmp_path / "fifo"  # the page would read it as an empty file
    os.mkfifo(fifo)
    return {
        "missing": (str(tmp_path / "no-such.txt"), "does not exist"),
        "directory": (str(tmp_path), "is a directory"),
        "FIFO": (str(fifo), "is not a regular file"),
        "device": ("/dev/zero", "is not a regular file"),
        # a regular file of size 0 that holds text: the page would get it empty
        "kernel file": ("/proc/self/status", "cannot be read"),
        "NUL": (str(real) + "\x00.txt", "contains a NUL character"),
        "line feed": (str(two_lines), "contains a line feed"),
    }


def refusal(path, why):
    quoted = json.dumps(path, ensure_ascii=False)
    noun = "upload file path" if why.startswith("contains") else "upload file"
    return f"browser operation failed: {noun} {quoted} {why}"


@pytest.mark.parametrize("call", ["click_to_upload", "set_upload_files", "Element.input"])
def test_bad_upload_paths_are_refused_before_anything_is_armed(browser, server, tmp_path, call):
    page = open_page(browser, server, "/shortcuts/upload.html")
    field = page.find("#f")
    for case, (path, why) in bad_upload_paths(tmp_path).items():
        expected = refusal(path, why)
        if call == "Element.input" and why == "contains a line feed":
            # Text for a file input holds one path a line: here the first line names nothing.
            expected = refusal(path.split("\n")[0], "does not exist")
        if call == "Element.input" and case == "NUL":
            # Typed text never holds a NUL: refused where it is converted.
            with pytest.raises(ValueError, match="^argument 'text': embedded null character$"):
                field.input(path)
            continue
        with pytest.raises(RuntimeError) as info:
            if call == "click_to_upload":
                page.click_to_upload("#f", [str(tmp_path / "real.txt"), path], timeout_ms=2000)
            elif call == "set_upload_files":
                page.set_upload_files([path])
            else:
                field.input(path)
        assert (info.value.kind, str(info.value)) == ("invalid_input", expected), case
    # Nothing was clicked or given, and no request was left for the next chooser.
    assert log_lines(page) == []
    page.click("#f")
    assert wait_until(lambda: len(log_lines(page)) >= 2)
    assert log_lines(page) == ["click:f", "cancel:f"]


SIZES = urllib.parse.quote(
    "<input type=file id=f multiple><pre id=log></pre><script>f.onchange = () => log.textContent += "
    "[...f.files].map(x => x.name + ':' + x.size).join(',') + '\\n'</script>")


@pytest.mark.parametrize("call", ["click_to_upload", "set_upload_files", "Element.input"])
def test_files_reach_the_page_whole_an_empty_one_too(browser, server, tmp_path, call):
    empty, three = tmp_path / "empty.txt", tmp_path / "three.txt"
    empty.write_bytes(b"")
    three.write_bytes(b"abc")
    paths = [str(empty), str(three)]
    page = open_page(browser, server, "/body?ct=text/html&text=" + SIZES)
    if call == "click_to_upload":
        assert page.click_to_upload("#f", paths, timeout_ms=5000) is True
    elif call == "set_upload_files":
        page.set_upload_files(paths)
        page.click("#f")
    else:
        page.find("#f").input("\n".join(paths))
    assert wait_until(lambda: log_lines(page))
    assert log_lines(page) == ["empty.txt:0,three.txt:3"]


def test_click_for_new_page(browser, server):
    page = open_page(browser, server, "/shortcuts/newtab.html")
    opened = page.click_for_new_page("#blank")
    assert isinstance(opened, Page)
    assert opened.url() == server.url("/shortcuts/opened.html")
    assert opened.title() == "opened tab"
    opened.close()

    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        page.click_for_new_page("#nothing", timeout_ms=400)
    assert time.monotonic() - start >= 0.4
    assert (info.value.kind, str(info.value)) == ("page_operation", "page operation failed: failed to wait for new tab")
    assert info.value.operation is None


def test_click_for_new_page_returns_the_tab_of_its_own_click(browser, server):
    # Another tab's popup opens while this click's own tab is on its way: it is not this one's.
    page = open_page(browser, server, "/shortcuts/newtab.html")
    other = open_page(browser, server, "/shortcuts/newtab.html")
    before = set(page.tab_ids())
    got = {}

    def click_late():
        got["page"] = page.click_for_new_page("#late", timeout_ms=10000)

    worker = threading.Thread(target=click_late)
    worker.start()
    try:
        assert wait_until(lambda: page.title() == "clicked")
        other.click("#blank")
    finally:
        worker.join()
    assert got["page"].url() == server.url("/shortcuts/opened.html?late")
    for tab in set(page.tab_ids()) - before:
        page.close_tab(tab)
    page.close()
    other.close()


def test_click_for_new_page_keeps_to_its_time_out_while_the_new_tab_stalls(tmp_path, server):
    # The new tab's server answers long after the call's time-out.
    link = urllib.parse.quote('<a id="blank" href="/delay/10000" target="_blank">open</a>')
    b = launch_browser(tmp_path)
    try:
        page = open_page(b, server, "/body?ct=text/html&text=" + link)
        before = set(page.tab_ids())
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            page.click_for_new_page("#blank", timeout_ms=3000)
        assert time.monotonic() - start < 3.0 + 4.0  # not until the tab's answer at 10 s
        assert info.value.kind == "timeout"
        assert "server has not answered by then fails" in " ".join(Page.click_for_new_page.__doc__.split())
        # The tab it left is listed, and the caller can close it by its id.
        left = set(page.tab_ids()) - before
        assert len(left) == 1
        assert page.close_tab(left.pop()) == 1
        assert set(page.tab_ids()) == before
    finally:
        b.close()


# Buttons of an opener that goes away after its click: by itself, or crashed from outside.
GOING_OPENER = urllib.parse.quote(
    '<button id="close" onclick="setTimeout(() => window.close(), 100)">close</button>'
    '<button id="open-close" onclick="window.open(\'/hello.html\'); window.close()">open, close</button>'
    '<button id="mark" onclick="document.title = \'clicked\'">mark</button>')


GONE = "session detached"
RENDERER_GONE = "the page's renderer process is gone (crashed or killed); a navigation of the tab starts a new one"


@pytest.mark.parametrize("button, crash, opens", [
    ("#close", False, False),
    ("#open-close", False, True),
    ("#mark", True, False),
])
def test_click_for_new_page_whose_opener_goes_away(browser, server, button, crash, opens):
    # Opened at its address, so that it has one history entry and its script may close it.
    page = browser.new_page(server.url("/body?ct=text/html&text=" + GOING_OPENER))
    page.wait_for("#mark")
    if crash:
        # Crashed once the click has reached the page, while the call waits for a new tab.
        def crash_after_click():
            if wait_until(lambda: page.title() == "clicked"):
                with pytest.raises(RuntimeError):
                    page.goto("chrome://crash")
        worker = threading.Thread(target=crash_after_click)
        worker.start()
    try:
        if opens:
            # The tab it opened before it went is still the call's answer.
            assert page.click_for_new_page(button, timeout_ms=20000).url() == server.url("/hello.html")
            return
        # A tab that has gone, or whose renderer has, opens no other: the wait ends with it, not
        # with the time-out.
        with pytest.raises(RuntimeError) as info:
            page.click_for_new_page(button, timeout_ms=20000)
        assert (info.value.kind, str(info.value)) == (
            "page_operation",
            "page operation failed: page operation Page::click_for_new_tab() failed: " + (RENDERER_GONE if crash else GONE))
    finally:
        if crash:
            worker.join()


# Popups that close again before the call has taken them over: by their own script as they
# load, by the handler that opened them, or as the browser saves what they went to.
CLOSING_POPUPS = {
    "closes itself": "window.open('/body?ct=text/html&text=" + urllib.parse.quote("<script>window.close()</script>") + "')",
    "closed by its opener": "window.open('about:blank').close()",
    "downloads": "window.open('/download?cd=attachment;filename=popup.bin')",
}


@pytest.mark.parametrize("popup", CLOSING_POPUPS)
def test_click_for_new_page_of_a_popup_that_closes_again_fails_once_it_has_gone(browser, server, popup):
    button = urllib.parse.quote(f'<button onclick="{CLOSING_POPUPS[popup]}">open</button>')
    page = open_page(browser, server, "/body?ct=text/html&text=" + button)
    before = set(page.tab_ids())
    for _ in range(3):  # it may go before or after the call first lists the tabs
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            page.click_for_new_page("button", timeout_ms=20000)
        assert time.monotonic() - start < 10  # not held until the time-out
        assert (info.value.kind, str(info.value)) == (
            "browser_operation", "browser operation failed: the new tab closed before it could be taken over")
        assert wait_until(lambda: set(page.tab_ids()) == before)
    page.close()


def test_click_lets_other_threads_run(browser, server):
    page = open_page(browser, server, "/shortcuts/actions.html?late=500")
    with ticking() as ticks:
        start = time.monotonic()
        page.click("#btn", timeout_ms=5000)
        end = time.monotonic()
    assert end - start >= 0.3, "the click waited for the button"
    assert len([t for t in ticks if start < t < end]) >= 20, "the worker ran while click waited"
    assert counts(page) == {"btn": "1"}
