"""Element actions as Python programs use them: click, hover, typing, key presses, clearing,
file inputs, focus, submit and the waits, with their defaults, their errors and the lock."""

import functools
import inspect
import threading
import time

import pytest

from quorvale_rs import Element
from conftest import BROWSER_ARGS, open_page, ticking, wait_until

MEMBERS = ["shadow_root", "find", "find_all", "click", "clear", "press_key", "focus", "submit", "hover", "input",
           "text", "attr", "is_displayed", "is_enabled", "is_alive", "wait_until_displayed", "wait_until_hidden"]


class Log:
    """The lines a fixture page writes into its #log, read as they come."""

    def __init__(self, page):
        self.page = page
        self.seen = 0

    def new(self, *prefixes):
        lines = [line for line in (self.page.find("#log").text() or "").split("\n") if line]
        fresh, self.seen = lines[self.seen:], len(lines)
        return [line for line in fresh if not prefixes or line.startswith(prefixes)]


def test_members_keep_their_order_and_defaults():
    assert [name for name in vars(Element) if name in MEMBERS] == MEMBERS
    assert str(inspect.signature(Element.click)) == "(self, /, timeout_ms=None)"
    assert str(inspect.signature(Element.input)) == "(self, /, text, timeout_ms=None)"
    assert str(inspect.signature(Element.wait_until_hidden)) == "(self, /, timeout_ms=10000)"


def test_click_lands_and_other_threads_run_meanwhile(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/click.html?late=1500")
    log = Log(page)
    page.find("#target").click()
    assert log.new() == ["mousedown:target", "mouseup:target", "click:target"]

    late = page.find("#late")
    with ticking() as ticks:
        start = time.monotonic()
        # still disabled as the click begins: it has to wait for the button
        assert not late.is_enabled()
        late.click()
        end = time.monotonic()
    assert len([t for t in ticks if start < t < end]) >= 10, "the worker ran while click waited"
    assert log.new("click") == ["click:late"]


def test_a_click_whose_document_goes_before_its_press_is_no_click(browser, fixture_server):
    # The frame's document goes as the pointer arrives, and another takes its place at once with
    # a button at the same spot: the press reaches that one, which is not the element clicked.
    page = open_page(browser, fixture_server, "/input/replaced.html")
    old = page.frame("#f").find("css:#old")
    with pytest.raises(RuntimeError) as info:
        old.click()
    assert info.value.kind == "page_operation"
    assert str(info.value) == ("page operation failed: click failed because the element's document went away while it "
                               "was pressed: the press may not have reached it")
    assert page.find("#log").text().split() == ["mousedown:new"]


RELEASED_ELSEWHERE = "page operation failed: click failed because the release reached {} instead of the element"
NO_CLICK = ("page operation failed: click failed because no click came of its press and release: the page took the "
            "element out of its document while it was pressed")


# What the page does on the press decides where the release goes. The press reached the button,
# so its release and click reach the page wherever they land; the click returns normally only
# where they reached the button, and is not tried again where they did not.
RELEASE_CASES = {
    "cover": (RELEASED_ELSEWHERE.format("div#cover"), ["mousedown:b", "mouseup:cover", "click:body"]),
    "frame-cover": (RELEASED_ELSEWHERE.format("div#cover"), ["mousedown:b", "mouseup:cover", "click:body"]),
    "frame-cover&other": (RELEASED_ELSEWHERE.format("div#cover"), ["mousedown:b", "mouseup:cover", "click:body"]),
    "cover-frame": (RELEASED_ELSEWHERE.format("iframe#cover"), ["mousedown:b"]),
    "away": (RELEASED_ELSEWHERE.format("body"), ["mousedown:b", "mouseup:body", "click:body"]),
    "replaced": (RELEASED_ELSEWHERE.format("button#b2"), ["mousedown:b", "mouseup:b2"]),
    "frame-away": (RELEASED_ELSEWHERE.format("html"), ["mousedown:b", "mouseup:html", "click:html"]),
    "disabled": ("page operation failed: click failed because the element was disabled while it was pressed: its "
                 "release and click did not reach it", ["mousedown:b"]),
    "reinserted": (NO_CLICK, ["mousedown:b", "mouseup:b"]),
    "frame-reinserted": (NO_CLICK, ["mousedown:b", "mouseup:b"]),
    "frame-reinserted&other": (NO_CLICK, ["mousedown:b", "mouseup:b"]),
    "removed-on-release": (NO_CLICK, ["mousedown:b", "mouseup:b"]),
    "relabelled": (None, ["mousedown:b", "mouseup:b", "click:b"]),
    "away-on-release": (None, ["mousedown:b", "mouseup:b", "click:b"]),
}


@pytest.mark.parametrize("case", RELEASE_CASES)
def test_a_click_whose_release_the_page_sent_elsewhere_fails(browser, fixture_server, case):
    error, events = RELEASE_CASES[case]
    if case.endswith("&other"):  # the frame from another site, in a process of its own
        case = case.removesuffix("&other") + "&other=" + fixture_server.other_url("").rstrip("/")
    page = open_page(browser, fixture_server, f"/input/release.html?case={case}")
    doc = page.frame("#f", timeout_ms=10000) if case.startswith("frame") else page
    assert wait_until(lambda: doc.find_all("css:#b") != [])
    button = doc.find("css:#b")
    if error is None:
        button.click(timeout_ms=5000)
    else:
        with pytest.raises(RuntimeError) as info:
            button.click(timeout_ms=5000)
        assert info.value.kind == "page_operation"
        assert str(info.value) == error
    assert doc.find("css:#log").text().split() == events
    page.close()


def test_click_time_outs(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/click.html")
    late = page.find("#late")
    for kwargs, limit in (({}, 1.5), ({"timeout_ms": None}, 1.5), ({"timeout_ms": 250}, 0.25)):
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            late.click(**kwargs)
        took = time.monotonic() - start
        assert limit <= took < limit + 8, kwargs  # its own time-out: not the 10 s implicit wait
        assert info.value.kind == "page_operation"
        assert str(info.value) == "page operation failed: click failed because element is hidden or disabled"
    with pytest.raises(OverflowError):
        late.click(-1)


LEFT_DOCUMENT = ("element is detached: click failed because the page took the element out of its document while "
                 "the click waited for it")


@pytest.mark.parametrize("case", ["removed", "rewritten"])
def test_a_hidden_element_taken_out_while_the_click_waits_is_not_clicked(browser, fixture_server, case):
    # The script click made once the time is up ran on the detached node and returned normally.
    page = open_page(browser, fixture_server, f"/input/leaving.html?case={case}")
    hidden = page.find("#h")
    with pytest.raises(RuntimeError) as info:
        hidden.click(1500)
    assert info.value.kind == "element_detached", str(info.value)
    assert str(info.value) == LEFT_DOCUMENT
    assert page.title() != "clicked"


def test_typing_keys_and_clearing(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/typing.html")
    log = Log(page)
    box = page.find("#free-input")
    box.input("héllo 世界")
    assert log.new("input") == ["input:free-input=héllo 世界"]
    box.clear()
    assert log.new("input", "keydown") == ["keydown:free-input:a", "keydown:free-input:Delete", "input:free-input="]
    box.input("x", timeout_ms=500)
    log.new()
    box.press_key("Enter")
    assert log.new("keydown", "keypress", "submit") == [
        "keydown:free-input:Enter", "keypress:free-input:Enter", "submit:free"]

    with pytest.raises(TypeError) as info:
        box.input(["a", "b"])
    assert "text" in str(info.value)
    for key in ("é", "\x00"):
        with pytest.raises(RuntimeError) as info:
            box.press_key(key)
        assert info.value.kind == "page_operation"
        assert str(info.value) == f"page operation failed: element operation press key failed: no key definition for {key}"
    assert log.new("keydown") == []
    with pytest.raises(RuntimeError) as info:
        page.find("#plain").clear()
    assert str(info.value) == "page operation failed: input failed because element is not visible, enabled, or editable"


NOT_EDITABLE = "page operation failed: input failed because element is not visible, enabled, or editable"
LEFT_CONTENT = "page operation failed: clear failed because the element still holds a value"


def test_text_for_a_control_that_takes_none_and_a_clear_that_left_the_value_fail(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/typing.html")
    log = Log(page)
    page.find("#empty").input("caret here")
    log.new()
    # A select takes the focus but not the text: the browser put it into the field that had the
    # caret before (#empty), and the call returned normally.
    for locator in ("#choice", "#tick", "#when", "#send"):
        with pytest.raises(RuntimeError) as info:
            page.find(locator).input("bb")
        assert str(info.value) == NOT_EDITABLE, locator
    assert log.new("input") == []
    with pytest.raises(RuntimeError) as info:
        page.input("#choice", "bb", 2000)
    assert info.value.kind == "page_operation"
    page.find("#editable").input("!")
    assert log.new("input") == ["input:editable=edit me!"]

    # Ctrl+A kept from the field deletes nothing; a colour keeps its value whatever is deleted.
    for locator, kept in (("#keeper", "keep"), ("#shade", "#ff0000")):
        with pytest.raises(RuntimeError) as info:
            page.find(locator).clear()
        assert str(info.value) == LEFT_CONTENT, locator
    page.find("#prefilled").clear()
    assert log.new("input")[-1] == "input:prefilled="
    # The Delete reached the field, whose handler then left the page.
    page.find("#leaver").clear()
    wait_until(lambda: page.url().endswith("/input/tall.html"))


# Typed text goes in as one insertion, as a paste: no key events, and line breaks as each kind
# of field takes them (what the last input event left there; a lone line feed submits).
LINE_BREAKS = [
    ("#line", "b\nc\n", 'input:line="ab c"'),
    ("#line", "\n", "submit"),
    ("#area", "\nb", 'input:area="a\\nb"'),
    ("#editable", "\nb", 'input:editable="a<div>b</div>"'),
]


@pytest.mark.parametrize("locator, text, last", LINE_BREAKS)
def test_typed_text_is_one_insertion_with_line_breaks_as_the_field_takes_them(browser, fixture_server, locator,
                                                                              text, last):
    page = open_page(browser, fixture_server, "/input/breaks.html")
    log = Log(page)
    page.find(locator).input(text)
    seen = log.new()
    assert [line for line in seen if line.startswith("key")] == []
    assert seen[-1] == last


# Text a field cuts, rewrites or refuses: an input event, or a field that changed, tells that
# some of it went in; where none did (a full maxlength, letters for a number field, a
# beforeinput handler that cancels), nothing reached the field and the call says so.
TOOK_NONE = "page operation failed: input failed because the element took none of the text"
REFUSED_TEXT = [
    ("#short", "abcdef", ["input:short=abc"]),
    ("#digits", "4a2", ["input:digits=42"]),
    ("#digits", "ab", ["input:digits="]),
    ("#number", "12", ["input:number=12"]),
    ("#editor", "b", ["edited:aB"]),
    ("#full", "d", TOOK_NONE),
    ("#number", "abc", TOOK_NONE),
    ("#vetoed", "x", TOOK_NONE),
    ("#vetoed-editable", "x", TOOK_NONE),
]


@pytest.mark.parametrize("locator, text, outcome", REFUSED_TEXT)
def test_text_that_the_field_refuses_entirely_fails(browser, fixture_server, locator, text, outcome):
    page = open_page(browser, fixture_server, "/input/refused.html")
    log = Log(page)
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as info:
            page.find(locator).input(text)
        assert (info.value.kind, str(info.value)) == ("page_operation", outcome)
        assert log.new() == []
    else:
        page.find(locator).input(text)
        assert log.new() == outcome
    page.close()


def test_text_refused_inside_a_frame_fails_and_the_next_input_goes_in(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/refused.html")
    log = Log(page)
    with pytest.raises(RuntimeError) as info:
        page.frame("#frame").find("#inner").input("x")
    assert str(info.value) == TOOK_NONE
    # The watch of the refused text is gone: the page's next input is its own.
    page.find("#short").input("ab")
    assert log.new() == ["input:short=ab"]
    page.close()


# What the page did once #first moved the focus on to #second, soon after it got it: before the
# action's look, or while its text or keys went out (the delays hit the one or the other).
FOCUS_MOVES = {
    "input": (lambda field: field.input("typed"), ["input:first=oldtyped"], (NOT_EDITABLE, TOOK_NONE)),
    "clear": (lambda field: field.clear(), ["input:first="], (NOT_EDITABLE,)),
    "press_key": (lambda field: (field.focus(), field.press_key("Backspace")), ["input:first=ol"],
                  ("page operation failed: focus failed because the focus moved on from the element",
                   "page operation failed: press_key failed because the focus is not in the element")),
}


@pytest.mark.parametrize("action", FOCUS_MOVES)
def test_what_the_page_moved_the_focus_away_from_gets_nothing_and_fails(browser, fixture_server, action):
    act, landed, failures = FOCUS_MOVES[action]
    page = browser.new_page()
    for delay in (0, 1, 2, 3, 5, 8):
        page.goto(fixture_server.url(f"/input/focus_moves.html?delay={delay}&first=old&second=kept"))
        log = Log(page)
        try:
            act(page.find("#first"))
        except RuntimeError as error:
            assert str(error) in failures, delay
            assert log.new() == [], delay
        else:
            assert log.new() == landed, delay
    page.close()


def test_typing_right_after_a_key_scrolled_the_page(browser, fixture_server):
    # PageDown starts a smooth scroll that goes on after the element was scrolled to.
    page = open_page(browser, fixture_server, "/input/tall.html")
    log = Log(page)
    field, pager = page.find("#field"), page.find("#pager")
    for act, line in ((lambda: field.input("d"), "input:abcd"), (field.clear, "input:")):
        page.scroll_to_top()
        pager.focus()
        pager.press_key("PageDown")
        act()
        assert log.new() == [line]


def test_pointer_actions_right_after_a_key_scrolled_the_page(browser, fixture_server):
    # The key's smooth scroll carries the field off after it was scrolled to: a click failed as
    # outside the viewport, a hover returned with the pointer off the field.
    page = open_page(browser, fixture_server, "/input/tall.html")
    log = Log(page)
    field, pager = page.find("#field"), page.find("#pager")
    for act, last in ((field.hover, "over"), (field.click, "click")):
        page.scroll_to_top()
        pager.focus()
        pager.press_key("PageDown")
        act()
        assert log.new("over", "out", "click")[-1:] == [last]


def test_actions_on_a_field_partly_under_a_fixed_bar(browser, fixture_server):
    # Shown already, below the bar's edge: scrolling into view leaves it there; it failed as
    # covered by the bar.
    page = open_page(browser, fixture_server, "/input/under_bar.html")
    log = Log(page)
    field = page.find("#field")
    for act, line in ((lambda: field.input("d"), "input:abcd"), (field.hover, "over"), (field.click, "click")):
        page.scroll_to_location(0, 960)
        act()
        assert log.new(line) == [line]


def test_typing_into_a_frame_element_needs_a_document_that_takes_text(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/framed.html")
    with pytest.raises(RuntimeError) as info:
        page.find("#plain").input("typed")
    assert str(info.value) == NOT_EDITABLE
    assert page.frame("#plain").find("body").text() == "plain"
    page.find("#design").input(" typed")
    assert page.frame("#design").find("body").text() == "held typed"


def test_pointer_actions_in_a_frame_that_cannot_see_its_owner(browser, fixture_server):
    # A frame of another origin in the page's process: click and hover failed as "its frame
    # owner cannot be reached".
    page = open_page(browser, fixture_server, "/input/opaque_frame.html")
    log = Log(page)
    button = page.frame("#frame").find("#b")
    button.hover()
    assert wait_until(lambda: log.new("mouseover") == ["mouseover:b"], 5)
    button.click()
    assert wait_until(lambda: log.new("mouse", "click") == ["mousedown:b", "mouseup:b", "click:b"], 5)
    page.goto(fixture_server.url("/input/opaque_frame.html?cover=1"))
    log = Log(page)
    with pytest.raises(RuntimeError) as info:
        page.frame("#frame").find("#b").click()
    assert str(info.value) == "page operation failed: click failed because element is covered by div#cover"
    assert log.new() == []
    page.close()


def test_a_shadow_host_that_delegates_its_focus_takes_it_and_the_text(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/delegated.html")
    log = Log(page)
    host = page.find("#open")
    host.input("d")
    assert log.new() == ["input:abcd"]
    host.focus()
    host.press_key("e")
    assert log.new() == ["input:abcde"]
    host.clear()
    assert log.new() == ["input:"]
    # A closed root is not looked into: the browser's answer stands.
    with pytest.raises(RuntimeError) as info:
        page.find("#closed").input("d")
    assert str(info.value).endswith("Element is not focusable")
    assert log.new() == []
    page.close()


def test_file_input_takes_paths_relative_to_the_working_directory(browser, fixture_server, tmp_path, monkeypatch):
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text(name)
    monkeypatch.chdir(tmp_path)
    page = open_page(browser, fixture_server, "/input/typing.html")
    log = Log(page)
    upload = page.find("#upload")
    upload.input("  a.txt \n\n b.txt ")
    assert log.new("input", "change") == ["input:upload=a.txt,b.txt", "change:upload=a.txt,b.txt"]
    with pytest.raises(RuntimeError) as info:
        upload.input("   ")
    assert str(info.value) == "page operation failed: set_file_input_files() requires at least one file"


def test_focus_submit_and_hover(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/typing.html")
    log = Log(page)
    page.find("#empty").focus()
    assert log.new("focus") == ["focus:empty"]
    page.find("#free-input").submit()
    assert log.new("submit") == ["submit:free"]
    with pytest.raises(RuntimeError) as info:
        page.find("#outside").submit()
    assert str(info.value) == "page operation failed: submit failed because element is not associated with a form"

    waits = open_page(browser, fixture_server, "/input/waits.html")
    waits.find("#hover-me").hover()
    assert waits.find("#hovered").text() == "hovered 1"
    with pytest.raises(RuntimeError) as info:
        waits.find("#hidden").hover(timeout_ms=100)
    assert str(info.value) == (
        "page operation failed: hover failed because element is not visible, stable, or able to receive pointer events")


def test_submit_goes_where_a_users_would(browser, server):
    page = open_page(browser, server, "/input/forms.html")
    before = set(page.tab_ids())
    page.find("#tab-field").submit()
    assert wait_until(lambda: len(set(page.tab_ids()) - before) == 1, 10)
    assert wait_until(lambda: "/shortcuts/opened.html?to=tab" in [r["path"] for r in server.requests()], 10)
    for target in set(page.tab_ids()) - before:
        page.close_tab(target)
    # Controls named after the form's members do not keep it from its validation or its submit.
    with pytest.raises(RuntimeError) as info:
        page.find("#needed").submit()
    assert str(info.value) == "page operation failed: submit failed because the form did not pass its validation"
    page.find("#shadowing-field").submit()
    assert wait_until(lambda: page.url() == server.url("/input/forms.html?requestSubmit=1&matches=2"), 10)
    page.close()


def test_waits(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/waits.html?hide=shown&after=300")
    shown = page.find("#shown")
    start = time.monotonic()
    assert shown.wait_until_hidden() is True
    assert time.monotonic() - start < 5

    hidden = page.find("#hidden")
    start = time.monotonic()
    assert hidden.wait_until_displayed(300) is False
    assert time.monotonic() - start >= 0.3
    with pytest.raises(TypeError):
        hidden.wait_until_displayed(timeout_ms=None)


# What an ancestor keeps from being drawn is not displayed, whatever its own style says; what
# only looks empty (opacity 0) still counts as displayed.
ANCESTORS = [
    ("#in-none", False), ("#in-hidden", False), ("#in-skipped", False), ("#in-invisible", False),
    ("#in-closed", False), ("#closed-summary", True), ("#in-open", True), ("#unslotted", False),
    ("#slotted", True), ("#in-contents", True), ("#option", True), ("#transparent", True),
]


def test_displayed_reads_the_ancestors_that_hide_an_element(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/ancestors.html?after=300")
    try:
        hides, shows = page.find("#hides"), page.find("#shows")
        assert [page.find(locator).is_displayed() for locator, _ in ANCESTORS] == [shown for _, shown in ANCESTORS]
        assert page.find("#host").shadow_root().find("#deep").is_displayed() is False
        # Each wait wakes when the parent changes, not at its deadline.
        start = time.monotonic()
        assert hides.wait_until_hidden(5000) is True
        assert shows.wait_until_displayed(5000) is True
        assert time.monotonic() - start < 4
        assert page.find("#in-none").wait_until_hidden(5000) is True
        assert page.find("#in-none").wait_until_displayed(200) is False
    finally:
        page.close()


def test_a_wait_on_an_element_of_a_document_left_and_come_back_to_fails_at_once(browser, fixture_server):
    # Back from the next page the document may come out of the back-forward cache, but the
    # handles of its elements are gone for good: no later check can answer.
    page = open_page(browser, fixture_server, "/input/waits.html")
    try:
        hidden = page.find("#hidden")
        page.goto(fixture_server.url("/hello.html"))
        assert page.back() is True
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            hidden.wait_until_displayed(5000)
        assert time.monotonic() - start < 2.5
        assert info.value.kind == "javascript"
        assert hidden.wait_until_hidden(5000) is True
        assert page.find("#hidden").wait_until_displayed(100) is False
    finally:
        page.close()


def focused(element):
    element.focus()
    return element


# Actions whose input event opens a dialog on /input/dialogs.html: each row finds what it needs
# and gives the action, and the events the page then got (nothing after the event that opened
# the dialog is sent: it would meet the dialog, as a user's release or next key would).
DIALOG_ACTIONS = {
    "Page.click": (lambda page: lambda: page.click("#opens", 5000), ["mousedown:opens", "mouseup:opens", "click:opens"]),
    "Element.click": (lambda page: page.find("#opens").click, ["mousedown:opens", "mouseup:opens", "click:opens"]),
    "Element.click, dialog on the press": (lambda page: page.find("#on-press").click, ["mousedown:on-press"]),
    "Page.input": (lambda page: lambda: page.input("#typed", "x", 5000), ["input:typed"]),
    "Element.input": (lambda page: functools.partial(page.find("#typed").input, "x"), ["input:typed"]),
    "Element.press_key": (lambda page: functools.partial(focused(page.find("#keyed")).press_key, "Enter"),
                          ["keydown:keyed"]),
    "Element.focus": (lambda page: page.find("#on-focus").focus, ["focus:on-focus"]),
    "Page.input, dialog on the focus": (lambda page: lambda: page.input("#on-focus", "x", 5000), ["focus:on-focus"]),
    "Element.submit": (lambda page: page.find("#in-form").submit, ["submit:asks"]),
}
ANSWERS = {"alert": (None, "undefined"), "confirm": (None, "true"), "prompt": ("typed answer", "typed answer")}


@pytest.mark.parametrize("kind", ANSWERS)
@pytest.mark.parametrize("action", DIALOG_ACTIONS)
def test_an_action_whose_event_opens_a_dialog_returns_normally(browser, fixture_server, action, kind):
    page = open_page(browser, fixture_server, f"/input/dialogs.html?kind={kind}")
    log = Log(page)
    make, events = DIALOG_ACTIONS[action]
    act = make(page)
    start = time.monotonic()
    assert act() is None
    assert time.monotonic() - start < 10  # not held for the 30 s command time-out
    assert page.has_alert()
    prompt_text, answer = ANSWERS[kind]
    name = events[0].split(":")[1]
    assert page.handle_alert(True, prompt_text, timeout_ms=5000) == name
    assert log.new("mouse", "click", "key", "input", "focus", "submit", "answer") == events + [f"answer:{answer}"]
    # The page takes the next action as usual.
    page.find("#plain").click()
    assert log.new("mouse", "click", "key") == ["mousedown:plain", "mouseup:plain", "click:plain"]
    page.close()


def test_a_script_click_whose_handler_opens_a_dialog_returns(fixture_server, tmp_path):
    upload = tmp_path / "upload.txt"
    upload.write_text("upload")
    # A script click has no user activation: the page may open its tab only without a blocker.
    from quorvale_rs import Browser
    browser = Browser.launch(headless=True, no_sandbox=True, args=BROWSER_ARGS + ["--disable-popup-blocking"],
                             tmp_path=str(tmp_path))
    try:
        for kind, (prompt_text, answer) in ANSWERS.items():
            page = open_page(browser, fixture_server, f"/input/dialogs.html?kind={kind}")
            log = Log(page)
            # Each clicks by script in a thread of its own and goes on once the dialog is
            # answered: a tab opens then; nothing asks for a file.
            calls = {
                "opens-tab": (lambda: page.click_for_new_page("#opens-tab", 5000, True),
                              lambda opened: opened.url() == fixture_server.url("/shortcuts/opened.html")),
                "opens": (lambda: page.click_to_upload("#opens", [str(upload)], 1000, True),
                          lambda served: served is False),
            }
            for name, (call, expected) in calls.items():
                outcome = {}

                def run():
                    try:
                        outcome["value"] = call()
                    except RuntimeError as e:
                        outcome["error"] = e

                worker = threading.Thread(target=run)
                worker.start()
                try:
                    assert wait_until(page.has_alert, 5), (kind, name)
                    assert page.handle_alert(True, prompt_text, timeout_ms=5000) == name
                finally:
                    worker.join(10)
                assert "error" not in outcome, (kind, name, outcome)
                assert expected(outcome["value"]), (kind, name, outcome)
                assert log.new("click", "answer") == [f"click:{name}", f"answer:{answer}"]
            page.close()
    finally:
        browser.close()


@pytest.mark.parametrize("action", DIALOG_ACTIONS)
def test_an_action_started_while_a_dialog_is_open_fails_at_once(browser, fixture_server, action):
    page = open_page(browser, fixture_server, "/input/dialogs.html?kind=alert")
    act = DIALOG_ACTIONS[action][0](page)
    page.find("#later").click()
    assert wait_until(page.has_alert)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        act()
    assert time.monotonic() - start < 1
    assert 'alert dialog is open ("later")' in str(info.value)
    assert page.handle_alert(True, timeout_ms=5000) == "later"
    page.close()


# While a load the click began waits for its server, the browser holds back whatever the page's
# renderer would answer; the click has happened all the same, and a retry would click twice.
@pytest.mark.parametrize("case, click", [
    ("link", lambda page: page.find("#link").click()),
    ("page-link", lambda page: page.click("#page-link", 1000)),
    ("down", lambda page: page.find("#down").click()),
    ("frame-top", lambda page: page.frame("#frame").find("#top").click()),
])
def test_a_click_that_starts_a_slow_load_returns(browser, server, case, click):
    page = open_page(browser, server, "/input/slow_link.html")
    start = time.monotonic()
    click(page)
    assert time.monotonic() - start < 5, "returned before the server answered"
    assert wait_until(lambda: page.url() == server.url(f"/delay/10000?{case}"), 30)
    # Clicked once.
    assert [r["path"] for r in server.requests() if r["path"].startswith("/delay/")] == [f"/delay/10000?{case}"]
    page.close()


def test_actions_on_a_stalled_page_end_within_their_time_out(browser, fixture_server):
    # The page's thread spins for ever 300 ms after loading, while the click polls the disabled
    # button: each check may run past the deadline by a command's slack (1 s), no more.
    page = open_page(browser, fixture_server, "/input/stall.html?after=300")
    never, hidden = page.find("#never"), page.find("#hidden")
    cases = (
        (lambda: never.click(timeout_ms=1500), 1.5, "Element::click() timed out after 1500 ms"),
        (lambda: hidden.wait_until_displayed(500), 0.5, "Element::wait_until() timed out after 500 ms"),
        (lambda: page.click("#never", 500), 0.5, "wait for element timed out: #never (timeout waiting for locator: "
                                                 "Page::click() timed out after 500 ms)"),
    )
    try:
        for call, limit, text in cases:
            start = time.monotonic()
            with pytest.raises(RuntimeError) as info:
                call()
            took = time.monotonic() - start
            assert limit <= took < limit + 8, text  # no step runs its 30 s command time-out past it
            assert (info.value.kind, str(info.value)) == ("timeout", "timeout waiting for locator: " + text)
        assert "Element::wait_until() timed out after" in Element.wait_until_displayed.__doc__
    finally:
        page.close()


def timed(call, limit):
    start = time.monotonic()
    call()
    took = time.monotonic() - start
    assert took < limit, f"took {took:.2f} s"


BEHIND_LOG = (["mousedown:b", "click:b"] * 10 + ["mousedown:p", "click:p"] * 5
              + ["mouseover:h", "mousedown:h", "click:h", "input:t=typed"])


def act_behind(page):
    """The row of actions on /input/behind.html, none of which waits out its time-out (for frames
    a tab behind another may not draw)."""
    button = page.find("#b")
    for _ in range(10):
        timed(lambda: button.click(30000), 10)
    for _ in range(5):
        timed(lambda: page.click("#p", 30000), 10)
    hover = page.find("#h")
    timed(lambda: hover.hover(30000), 10)
    timed(lambda: hover.click(30000), 10)
    timed(lambda: page.find("#t").input("typed", 30000), 10)


def test_a_tab_behind_another_takes_input_like_the_one_in_front(browser, fixture_server):
    page = open_page(browser, fixture_server, "/input/behind.html")
    front = browser.new_page()
    try:
        act_behind(page)
        assert Log(page).new() == BEHIND_LOG
    finally:
        front.close()
        page.close()


def test_pages_behind_take_input_from_eight_threads_at_once(browser, fixture_server):
    pages = [open_page(browser, fixture_server, "/input/behind.html") for _ in range(8)]
    failures = []

    def run(page):
        try:
            act_behind(page)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    try:
        threads = [threading.Thread(target=run, args=(page,)) for page in pages]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert [Log(page).new() for page in pages] == [BEHIND_LOG] * 8
    finally:
        for page in pages:
            page.close()


def test_threads_clicking_on_one_tab_each_get_their_clicks(browser, fixture_server):
    # One pointer per tab: the clicks take turns, and none is kept from the page as a press that
    # missed its element.
    page = open_page(browser, fixture_server, "/input/click.html")
    log = Log(page)
    names = ["target", "mover", "slider"]
    done = []

    def click(name):
        element = page.find("#" + name)
        for _ in range(15):
            element.click(timeout_ms=5000)
            done.append(name)

    threads = [threading.Thread(target=click, args=(name,)) for name in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    clicks = log.new("click:")
    assert {name: done.count(name) for name in names} == {name: 15 for name in names}
    assert {name: clicks.count("click:" + name) for name in names} == {name: 15 for name in names}
    page.close()
