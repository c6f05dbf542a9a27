"""Page.frame, the Frame class and Element.find / find_all, as Python programs use them."""

import gc
import inspect
import time
import urllib.parse

import pytest

import quorvale_rs
from quorvale_rs import Element, Frame

from conftest import launch_browser, processes_mentioning, wait_until


@pytest.fixture(scope="module")
def frames_page(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/frames/main.html"))
    return page


def test_frame_finds_in_its_own_document(frames_page, fixture_server):
    frame = frames_page.frame("#f")
    assert isinstance(frame, Frame)
    assert frame.find("css:p.x").text() == "in one"
    found = frame.find_all("xpath://p[@class='x'] | //body/text()")
    assert [e.text() for e in found] == ["in one", "in two"]
    assert all(isinstance(e, Element) for e in found)
    # find gives the first element, even when a text node comes before it
    assert frame.find("xpath://body/text() | //div[@id='box']").attr("id") == "box"
    assert [e.text() for e in frames_page.find_all("css:p.x")] == ["out"]
    marked = "css:[data-quorvale-page-marker]"
    assert frame.find_all(marked) == [] and frames_page.find_all(marked) == []
    assert frame.title() == ""
    assert frame.url() == fixture_server.url("/frames/child.html")
    assert isinstance(frame.id, str) and frame.id
    assert frames_page.frame("#f", timeout_ms=1000).id == frame.id
    with pytest.raises(TypeError):
        frame.id()


@pytest.mark.parametrize("frame_id, title", [("plain", "own"), ("null", None), ("undefined", None),
                                             ("number", "javascript")])
def test_frame_title_of_a_script_replaced_title(browser, server, frame_id, title):
    page = browser.new_page()
    page.goto(server.url("/frames/titles.html"))
    frame = page.frame("#" + frame_id)
    if title == "javascript":
        with pytest.raises(RuntimeError) as err:
            frame.title()
        assert err.value.kind == "javascript"
    else:
        assert frame.title() == title
    assert "None only when a script" in Frame.title.__doc__
    page.close()


def test_page_find_of_the_xpath_forms_reaches_into_frames(frames_page):
    # Only when the page's own document has no match, and only for find(): as its docstring says.
    for locator in ("text=in one", "xpath://p[text()='in two']"):
        assert frames_page.find(locator).text() in ("in one", "in two")
        assert frames_page.find_all(locator) == []
    assert frames_page.find("xpath://p[@class='x']").text() == "out"
    with pytest.raises(RuntimeError):
        frames_page.find("css:p.x:not(:first-child)")
    assert "frames that run in the page's process" in " ".join(quorvale_rs.Page.find.__doc__.split())


def test_frame_failures(frames_page):
    frame = frames_page.frame("#f")
    with pytest.raises(RuntimeError) as info:
        frame.find("css:#nope")
    assert info.value.kind == "element_not_found"
    assert str(info.value) == "element not found: frame element not found: css:#nope"
    assert frame.find_all("css:#nope") == []

    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        frames_page.frame("", timeout_ms=60000)
    assert info.value.kind == "unsupported_locator"
    assert time.monotonic() - start < 20

    with pytest.raises(RuntimeError) as info:
        frames_page.frame("css:p.x")
    assert info.value.kind == "page_operation"
    assert "frame element has no frame id" in str(info.value)


def test_element_find_below(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/frames/below.html"))
    a = page.find("css:#a")
    assert [e.attr("id") for e in a.find_all("xpath://a")] == ["l1", "l2"]
    assert a.find("xpath://a").attr("id") == "l1"
    assert a.find("css:p a").text() == "two"
    assert a.find_all("css:.nope") == []
    with pytest.raises(RuntimeError) as info:
        a.find("xpath://nope")
    assert info.value.kind == "element_not_found"
    with pytest.raises(RuntimeError) as info:
        a.find("")
    assert info.value.kind == "unsupported_locator"
    assert page.find_all("css:[data-quorvale-marker]") == []
    # Inside a frame too.
    page.goto(fixture_server.url("/frames/kinds.html"))
    inner = page.frame("#k").find("css:#a")
    assert [e.attr("id") for e in inner.find_all("xpath://a")] == ["l1", "l2"]
    assert inner.find("text=two").attr("id") == "l2"
    page.close()


def test_members_and_signatures():
    for name in ("id", "url", "title", "find", "find_all"):
        assert hasattr(Frame, name)
    assert str(inspect.signature(Frame.find)) == "(self, /, locator)"
    assert str(inspect.signature(Element.find_all)) == "(self, /, locator)"
    from quorvale_rs import Page
    assert str(inspect.signature(Page.frame)) == "(self, /, locator, timeout_ms=None)"
    assert "find_all" in Frame.__dict__ and "find" in Element.__dict__


def test_browser_whose_page_made_frames_ends_with_its_last_handle(tmp_path, fixture_server):
    b = launch_browser(tmp_path)
    [profile] = [p for p in tmp_path.iterdir() if p.name.startswith("quorvale-browser-")]
    page = b.new_page()
    page.goto(fixture_server.url("/frames/main.html"))
    frame = page.frame("#f")
    element = frame.find("css:p.x")
    assert page.frame("#f").id == frame.id
    assert processes_mentioning(str(profile))
    del b, page, frame, element
    gc.collect()
    assert wait_until(lambda: not processes_mentioning(str(profile)))


def test_frame_of_a_deeply_nested_page_answers_at_once(browser, fixture_server):
    # The frame tree of 30 nested frames nests far deeper than a default JSON reader allows.
    page = browser.new_page()
    try:
        page.goto(fixture_server.url("/frames/deep.html?n=30"))
        wait_until(lambda: page.find_all("css:body[data-done]") != [])
        assert page.frame("#f", timeout_ms=5000).find("css:#level").text() == "left 29"
    finally:
        page.close()


# ---------------------------------------------------------------- frames from another site
# 127.0.0.2 is another site for Chromium: that frame runs in a renderer process of its own.

@pytest.fixture
def cross_page(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/frames/cross.html?other=" + fixture_server.other_url("").rstrip("/")))
    yield page
    try:
        page.intercept().stop()
        page.close()
    except RuntimeError:
        pass


def test_cross_site_frame_answers_like_a_same_site_one(cross_page, fixture_server):
    frame = cross_page.frame("#xo")
    assert frame.url().startswith(fixture_server.other_url("/frames/cross_child.html?"))
    assert frame.title() == "cross child"
    assert frame.find("css:p.x").text() == "far one"
    assert [e.text() for e in frame.find_all("xpath://p[@class='x']")] == ["far one", "far two"]
    assert frame.find("xpath://button[2]").attr("id") == "load"
    assert frame.find("css:#press").find("xpath:..").attr("style") == "margin: 6px"
    assert frame.find_all("css:.nope") == []
    with pytest.raises(RuntimeError) as info:
        frame.find("css:.nope")
    assert info.value.kind == "element_not_found"
    root = frame.find("css:#host").shadow_root()
    assert [e.text() for e in root.find_all("css:span.s")] == ["shadowed", "twice"]
    assert root.find("xpath://span[2]").text() == "twice"
    # The same-site frame beside it answers its own content.
    assert cross_page.frame("#so").find("css:p.x").text() == "in one"
    assert cross_page.find_all("css:p.x")[0].text() == "out"


def test_click_hover_and_typing_land_in_a_cross_site_frame(cross_page):
    frame = cross_page.frame("#xo")
    seen = frame.find("css:#seen")
    frame.find("css:#press").click()
    assert seen.attr("data-clicks") == "1"
    field = frame.find("css:#field")
    field.input("typed here")
    assert seen.attr("data-typed") == "typed here"
    field.hover()
    assert seen.attr("data-over") == "field"
    frame.find("css:#press").hover()
    assert seen.attr("data-over") == "press"


def test_cross_site_frame_requests_reach_the_listener_and_the_interceptor(cross_page, fixture_server):
    frame = cross_page.frame("#xo")
    listener = cross_page.listen()
    listener.start(["/api/cross"])
    frame.find("css:#load").click()
    packet = listener.wait(10000)
    assert packet.url == fixture_server.other_url("/api/cross")
    assert packet.response.status == 200 and packet.response.body
    with pytest.raises(RuntimeError):
        listener.wait(300)  # seen once
    listener.stop()

    icpt = cross_page.intercept()
    icpt.start(["/api/cross"])
    frame.find("css:#load").click()
    request = icpt.wait(5000)
    assert request.url == fixture_server.other_url("/api/cross")
    request.fulfill(200, b"from the interceptor", {"Content-Type": "text/plain"})
    seen = frame.find("css:#seen")
    assert wait_until(lambda: seen.attr("data-fetched") == "from the interceptor")
    icpt.stop()


def test_requests_of_a_removed_cross_site_frame_come_as_failed(browser, fixture_server):
    """The browser reports nothing more for them once the frame's process has let it go."""
    page = browser.new_page()
    try:
        listener = page.listen()
        listener.start(["/delay/"], resource_types=["Fetch"])
        fixture_server.reset()
        frame = fixture_server.other_url("/listener/fetch.html?f=/delay/3000")
        page.goto(fixture_server.url("/frames/slow_first.html?" + urllib.parse.urlencode({"src": frame})))
        assert wait_until(lambda: "/delay/3000" in [r["path"] for r in fixture_server.requests()])
        assert page.remove_element("#slow")
        packet = listener.wait(10000)
        assert packet.url == fixture_server.other_url("/delay/3000")
        assert packet.is_failed is True and packet.response is None
    finally:
        page.close()


def test_cross_site_frame_document_is_one_packet(browser, fixture_server):
    page = browser.new_page()
    try:
        listener = page.listen()
        listener.start(["/frames/cross_child.html"])
        page.goto(fixture_server.url("/frames/cross.html?other=" + fixture_server.other_url("").rstrip("/")))
        packet = listener.wait(10000)
        assert packet.resource_type == "Document"
        assert b"cross child" in packet.response.body
        with pytest.raises(RuntimeError):
            listener.wait(300)
    finally:
        page.close()


def test_dedicated_workers_of_the_page_and_of_a_cross_site_frame_run(browser, fixture_server):
    page = browser.new_page()
    try:
        frame = fixture_server.other_url("/frames/worker.html")
        page.goto(fixture_server.url("/frames/worker.html?" + urllib.parse.urlencode({"frame": frame})))
        assert wait_until(lambda: page.title() == "worker ran")
        assert wait_until(lambda: page.frame("#xo").title() == "worker ran")
    finally:
        page.close()


def test_waits_on_elements_of_a_removed_frame_end_at_once(cross_page):
    # The frame in the page's process and the one in a process of its own: their documents go
    # with them, which ends the hidden wait and fails the displayed wait without waiting it out.
    held = [cross_page.frame(owner).find("css:p.x") for owner in ("#so", "#xo")]
    cross_page.click("#drop-frames")
    for element in held:
        assert element.wait_until_hidden(60000) is True
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            element.wait_until_displayed(60000)
        assert time.monotonic() - start < 30
        assert info.value.kind in ("javascript", "page_operation")


def test_frames_of_a_document_kept_for_going_back(cross_page, fixture_server):
    # While the page shows another document, its frames are shown nowhere: calls in them fail at
    # once instead of waiting out their time-out. Back again (the browser brings the document
    # back as it was left), the same frames answer again.
    held = {owner: cross_page.frame(owner) for owner in ("#so", "#xo")}
    held["#xo"].find("css:#press").click()
    cross_page.goto(fixture_server.url("/frames/child.html"))
    for frame in held.values():
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            frame.find_all("css:p.x")
        assert time.monotonic() - start < 10
        assert info.value.kind == "page_operation"
    assert cross_page.back() is True
    assert held["#xo"].find("css:#seen").attr("data-clicks") == "1"
    for (owner, frame), text in zip(held.items(), ("in one", "far one")):
        assert cross_page.frame(owner).id == frame.id
        assert frame.find("css:p.x").text() == text


def frame_showing(page, fixture_server, path, owner, locator):
    """The frame `owner` of a page whose "#far" frame comes from the other site, once it shows
    `locator`."""
    joiner = "&" if "?" in path else "?"
    page.goto(fixture_server.url(path + joiner + "other=" + fixture_server.other_url("").rstrip("/")))
    frame = page.frame(owner, timeout_ms=10000)
    assert wait_until(lambda: answers(lambda: frame.find_all(locator) != []))
    return frame


@pytest.mark.parametrize("owner", ["#near", "#far"])
def test_click_waiting_for_a_cover_ends_when_its_frame_goes(browser, fixture_server, owner):
    page = browser.new_page()
    try:
        frame = frame_showing(page, fixture_server, "/frames/covered.html", owner, "css:#under")
        under = frame.find("css:#under")
        page.click("#drop-later")
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            under.click(timeout_ms=60000)
        assert time.monotonic() - start < 30
        assert info.value.kind in ("javascript", "page_operation") and "covered" not in str(info.value)
    finally:
        page.close()


def test_click_whose_cross_site_frame_replaces_its_document_under_the_pointer_ends_at_once(browser, fixture_server):
    # The browser never answers input that was on its way to a frame renderer's document it
    # replaced: the click ends when the document goes, not at its time-out. The race is the
    # browser's, so it is run a few times.
    page = browser.new_page()
    try:
        src = fixture_server.other_url("/frames/leaves_on_move.html")
        for _ in range(6):
            page.goto(fixture_server.url("/frames/slow_first.html?src=" + src))
            frame = page.frame("#slow", timeout_ms=10000)
            assert wait_until(lambda: answers(lambda: frame.find_all("css:#b") != []))
            button = frame.find("css:#b")
            start = time.monotonic()
            try:
                button.click(timeout_ms=20000)
            except RuntimeError as error:
                assert error.kind == "page_operation" and "document went away" in str(error), str(error)
            assert time.monotonic() - start < 10
    finally:
        page.close()


@pytest.mark.parametrize("owner", ["#near", "#far"])
def test_click_and_hover_in_a_sandboxed_frame_that_runs_no_scripts(browser, fixture_server, owner):
    # No listener runs in such a frame, the checks' own included, nor any timer: the click and
    # the hover are judged by the frame's own states.
    page = browser.new_page()
    try:
        frame = frame_showing(page, fixture_server, "/frames/sandboxed.html", owner, "css:#box")
        frame.find("css:#box").click()
        assert len(frame.find_all("css:#box:checked")) == 1
        frame.find("css:#box").hover()
        assert len(frame.find_all("css:#box:hover")) == 1
    finally:
        page.close()


@pytest.mark.parametrize("path", ["/frames/sandboxed.html?hop", "/frames/sandboxed.html?hop&scripts"])
@pytest.mark.parametrize("owner", ["#near", "#far"])
def test_click_in_a_frame_that_hops_between_look_and_press(browser, fixture_server, owner, path):
    # The frame jumps beside its place and back many times a second: many presses, or their
    # releases, land in the page instead. A sandboxed frame cannot listen, so only its own states
    # show that; one that listens sees where its press and release went, or that they did not
    # come. A normal return must mean the box was clicked, and a failure that it was not. Each
    # click gets a fresh document, so that no state an earlier click left is read as this one's.
    page = browser.new_page()
    try:
        for attempt in range(6):
            frame = frame_showing(page, fixture_server, path, owner, "css:#box")
            error = None
            try:
                frame.find("css:#box").click()
                checked = 1
            except RuntimeError as failed:
                error, checked = failed, 0
                # A release that landed elsewhere in the frame is no click, nor tried again; a
                # loaded machine may see the frame away at every look until the deadline.
                assert error.kind == "page_operation", str(error)
            assert len(frame.find_all("css:#box:checked")) == checked, (attempt, str(error))
    finally:
        page.close()


def test_frame_whose_first_document_comes_slowly_from_another_site(browser, fixture_server):
    # The frame waits in the page's process for that document, which a process of its own runs:
    # a look-up made meanwhile follows it there.
    page = browser.new_page()
    try:
        page.goto(fixture_server.url("/frames/slow_first.html?src=" + fixture_server.other_url("/delay/1500")))
        frame = page.frame("#slow", timeout_ms=10000)
        assert frame.find("css:pre").text() == "delayed"
        assert frame.url() == fixture_server.other_url("/delay/1500")
    finally:
        page.close()


@pytest.mark.parametrize("owner", ["#near", "#far"])
def test_lazy_frame_out_of_view_answers_from_its_empty_document(browser, fixture_server, owner):
    # No script has reached into such a frame yet, so the browser made no context for it and
    # would make none by itself: the calls answer at once instead of waiting out their time-out,
    # and the frame shows its document once it is scrolled near.
    page = browser.new_page()
    try:
        page.goto(fixture_server.url("/frames/lazy.html?other=" + fixture_server.other_url("").rstrip("/")))
        frame = page.frame(owner, timeout_ms=10000)
        start = time.monotonic()
        assert frame.find_all("css:p.x") == []
        assert frame.title() == ""
        assert time.monotonic() - start < 10
        page.scroll_to_bottom()
        assert wait_until(lambda: answers(lambda: [e.text() for e in frame.find_all("css:p.x")] == ["in one", "in two"]))
        assert page.frame(owner).id == frame.id
    finally:
        page.close()


def answers(probe):
    try:
        return probe()
    except RuntimeError:
        return False  # between two documents


def test_frame_that_moves_between_sites_keeps_answering(cross_page, fixture_server):
    frame = cross_page.frame("#xo")
    child = "/frames/cross_child.html?"
    for link, address in (("#go-home", fixture_server.url(child)), ("#go-away", fixture_server.other_url(child))):
        frame.find("css:" + link).click()
        assert wait_until(lambda: answers(lambda: (frame.url() or "").startswith(address)
                                          and frame.find_all("css:p.x") != []))
        assert frame.find("css:p.x").text() == "far one"
        frame.find("css:#press").click()
        assert frame.find("css:#seen").attr("data-clicks") == "1"
        assert cross_page.frame("#xo").id == frame.id


def test_calls_made_while_a_frame_moves_between_sites_follow_it(cross_page, fixture_server):
    # Asked over and over while it leaves one process for the other, the frame answers each call
    # from the document it shows, the one it leaves (clicked once) or the next: none fails for
    # the session it left.
    frame = cross_page.frame("#xo")
    child = "/frames/cross_child.html?"
    for link, address in (("#go-home", fixture_server.url(child)), ("#go-away", fixture_server.other_url(child))):
        frame.find("css:#press").click()
        frame.find("css:" + link).click()
        end = time.monotonic() + 15
        while frame.find_all("css:#seen[data-clicks='0']") == []:
            assert time.monotonic() < end
        assert frame.url().startswith(address)


# Dialogs the cross-site frame opens: by a click in it, by a key press on its focused button, or by
# its own timer after a click. Each is the page's dialog: has_alert and alert_text tell of it, the
# action that caused it returns normally, handle_alert answers it and the frame gets the answer.
def focused(element):
    element.focus()
    return element


FRAME_DIALOG_TRIGGERS = {
    "click": lambda frame: frame.find("css:#ask").click(),
    "key press": lambda frame: focused(frame.find("css:#ask")).press_key("Enter"),
    "timer": lambda frame: frame.find("css:#ask-later").click(),
}
FRAME_DIALOG_ANSWERS = {  # kind: accept, prompt text, what the frame's script got
    "alert": (True, None, "undefined"),
    "confirm": (False, None, "false"),
    "prompt": (True, "typed answer", "typed answer"),
}


@pytest.mark.parametrize("kind", FRAME_DIALOG_ANSWERS)
@pytest.mark.parametrize("trigger", FRAME_DIALOG_TRIGGERS)
def test_dialog_of_a_cross_site_frame_is_the_pages(browser, fixture_server, trigger, kind):
    page = browser.new_page()
    try:
        other = fixture_server.other_url("").rstrip("/")
        page.goto(fixture_server.url(f"/frames/cross.html?dialog={kind}&other={other}"))
        frame = page.frame("#xo")
        press = frame.find("css:#press")
        start = time.monotonic()
        assert FRAME_DIALOG_TRIGGERS[trigger](frame) is None
        assert time.monotonic() - start < 10  # not held for the 30 s command time-out
        assert wait_until(page.has_alert)
        message = f"{kind} in the frame"
        assert page.alert_text() == message
        # While it is open the frame's renderer answers nothing: said at once, naming the frame.
        # The page and its same-site frame answer; input events meet the dialog.
        start = time.monotonic()
        for held in (lambda: frame.find("css:p.x"), lambda: press.wait_until_displayed(60000),
                     lambda: press.wait_until_hidden(60000)):
            with pytest.raises(RuntimeError) as info:
                held()
            assert f'{kind} dialog is open ("{message}")' in str(info.value) and frame.id in str(info.value)
        assert time.monotonic() - start < 20
        assert page.find("css:p.x").text() == "out"
        assert page.frame("#so").find("css:p.x").text() == "in one"
        with pytest.raises(RuntimeError) as info:
            page.click("css:p.x", 60000)
        assert f'{kind} dialog is open ("{message}")' in str(info.value)
        assert time.monotonic() - start < 30

        accept, prompt_text, answer = FRAME_DIALOG_ANSWERS[kind]
        assert page.handle_alert(accept, prompt_text, timeout_ms=5000) == message
        assert wait_until(lambda: not page.has_alert())
        assert frame.find("css:#seen").attr("data-answer") == answer
    finally:
        page.close()


def test_file_choosers_of_a_cross_site_frame_get_the_files(browser, fixture_server, tmp_path):
    page = browser.new_page()
    try:
        # The click on the frame's owner lands on the file input that covers the frame.
        page.goto(fixture_server.url("/frames/cross_upload.html?other=" + fixture_server.other_url("").rstrip("/")))
        files = {}
        for name, body in (("by-click.txt", b"one"), ("armed.txt", b"two!"), ("typed.txt", b"three")):
            files[name] = tmp_path / name
            files[name].write_bytes(body)
        seen = page.frame("#xo").find("css:#seen")
        assert page.click_to_upload("#xo", [str(files["by-click.txt"])], timeout_ms=5000) is True
        assert seen.attr("data-files") == "by-click.txt:3"
        # Armed first, then the frame's own input clicked; and a path typed into that input.
        page.set_upload_files([str(files["armed.txt"])])
        page.frame("#xo").find("css:#file").click()
        assert wait_until(lambda: seen.attr("data-files") == "armed.txt:4")
        page.frame("#xo").find("css:#file").input(str(files["typed.txt"]))
        assert seen.attr("data-files") == "typed.txt:5"
    finally:
        page.close()


def test_page_whose_cross_site_frame_shows_a_dialog_closes(tmp_path, fixture_server):
    # Closing such a tab as it is takes Chromium's whole browser process down.
    browser = launch_browser(tmp_path)
    try:
        keeper = browser.new_page()
        for close in (lambda page, tab: page.close(), lambda page, tab: keeper.close_tab(tab)):
            before = set(keeper.tab_ids())
            page = browser.new_page()
            [tab] = set(keeper.tab_ids()) - before
            page.goto(fixture_server.url("/frames/cross.html?other=" + fixture_server.other_url("").rstrip("/")))
            page.frame("#xo").find("css:#ask").click()
            assert wait_until(page.has_alert)
            close(page, tab)
            assert tab not in keeper.tab_ids()
            keeper.goto(fixture_server.url("/hello.html"))
            assert keeper.title() == "Hello"
    finally:
        browser.close()


# The browser shows a frame's next document only once the page's dialog is answered, and holds
# every call of the frame until it does: a frame of another site that navigates (here its form
# is sent, before the dialog opens or while it is open) is held as the dialog's own frames are.
@pytest.mark.parametrize("first", ["dialog", "navigation"])
def test_a_cross_site_frame_on_its_way_to_another_document_is_held_by_the_dialog(browser, fixture_server, first):
    inner = fixture_server.other_url("/body?" + urllib.parse.urlencode(
        {"ct": "text/html",
         "text": "<form id=f action=/delay/1500><p id=x>x <b>b</b></p><div id=h></div></form>"
                 "<script>h.attachShadow({mode: 'open'}).innerHTML = '<i>s</i>'</script>"}))
    outer = f'<iframe id=o src="{inner}"></iframe><button id=ask onclick="alert(1)">a</button>'
    page = browser.new_page()
    try:
        page.goto(fixture_server.url("/body?" + urllib.parse.urlencode({"ct": "text/html", "text": outer})))
        frame = page.frame("#o")
        para, form, host = frame.find("#x"), frame.find("#f"), frame.find("#h")
        for step in ((page.click, "#ask"), (form.submit,)) if first == "dialog" else ((form.submit,), (page.click, "#ask")):
            step[0](*step[1:])
        assert page.has_alert()
        start = time.monotonic()
        for call, kind in ((lambda: para.find("b"), "element_not_found"),
                           (lambda: para.find("xpath:.//b"), "element_not_found"),
                           (para.text, "page_operation"),
                           (host.shadow_root, "page_operation"),
                           (para.is_displayed, "javascript"),
                           (lambda: frame.find("#x"), "javascript"),
                           (frame.title, "javascript")):
            with pytest.raises(RuntimeError) as err:
                call()
            assert err.value.kind == kind and "alert dialog is open" in str(err.value), str(err.value)
        assert para.is_alive() is False
        assert time.monotonic() - start < 10  # each at once, none the 30 s command time-out
        assert page.handle_alert(True, timeout_ms=5000) == "1"
        assert wait_until(lambda: frame.url().endswith("/delay/1500?"))
        assert wait_until(lambda: frame.find_all("xpath://body[contains(., 'delayed')]") != [])
    finally:
        page.close()


def test_interception_follows_a_frame_back_into_the_pages_process(cross_page, fixture_server):
    # Back in the page's process, the frame's requests went by unpaused for good. The browser
    # takes it in again only a moment after its document came: a request made before that may
    # still pass, so the fetch is repeated until one is paused.
    frame = cross_page.frame("#xo")
    icpt = cross_page.intercept()
    icpt.start(["/api/cross"])
    child = "/frames/cross_child.html?"
    for link, address in (("#go-home", fixture_server.url(child)), ("#go-away", fixture_server.other_url(child)),
                          ("#go-home", fixture_server.url(child))):
        frame.find("css:" + link).click()
        assert wait_until(lambda: answers(lambda: (frame.url() or "").startswith(address)
                                          and frame.find_all("css:#load") != []))
        end = time.monotonic() + 15
        request = None
        while request is None:
            assert time.monotonic() < end, link
            frame.find("css:#load").click()
            request = icpt.wait(1000)
        assert request.url == address.split("/frames/")[0] + "/api/cross"
        request.fulfill(200, b"held " + link.encode(), {"Content-Type": "text/plain"})
        seen = frame.find("css:#seen")
        assert wait_until(lambda: seen.attr("data-fetched") == "held " + link)
    icpt.stop()
