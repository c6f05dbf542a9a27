"""Every public class, method, property and function explains itself: help() is enough to use it."""

import inspect
import re
import urllib.parse

import pytest

import quorvale_rs
from conftest import launch_browser

CLASSES = [getattr(quorvale_rs, n) for n in quorvale_rs.__all__ if isinstance(getattr(quorvale_rs, n), type)]
FUNCTIONS = [getattr(quorvale_rs, n) for n in quorvale_rs.__all__ if callable(getattr(quorvale_rs, n))
             and not isinstance(getattr(quorvale_rs, n), type)]
# Through getattr: a static method's entry in the class dict is its staticmethod wrapper.
MEMBERS = [(cls.__name__, name, getattr(cls, name)) for cls in CLASSES for name in vars(cls)
           if not name.startswith("_")]


def parameters(member):
    try:
        return [p for p in inspect.signature(member).parameters if p != "self"]
    except (TypeError, ValueError):  # a property
        return []


@pytest.mark.parametrize("owner, name, member", MEMBERS + [("", f.__name__, f) for f in FUNCTIONS],
                         ids=lambda v: v if isinstance(v, str) else "")
def test_member_is_documented(owner, name, member):
    doc = member.__doc__ or ""
    summary, _, rest = doc.partition("\n")
    signature = name + (str(inspect.signature(member)) if callable(member) else "")
    assert len(doc) > len(signature), f"{owner}.{name} says no more than its signature"
    assert summary.strip() and summary.rstrip().endswith((".", ")")), f"{owner}.{name}: {summary!r}"
    for p in parameters(member):  # every parameter has its own line under Args
        assert re.search(rf"^    {p}: \S", doc, re.M), f"{owner}.{name} does not explain {p}"
    if "Raises:" in doc:
        assert re.search(r"^    RuntimeError: ", doc, re.M) or "Error: " in doc


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_is_documented(cls):
    assert cls.__doc__ and len(cls.__doc__.split("\n", 1)[0]) > 20


def test_help_of_launch_and_of_the_browser_class_covers_every_keyword():
    keywords = parameters(quorvale_rs.Browser.launch)
    assert len(keywords) == 39
    listed = quorvale_rs.Browser.__doc__
    for k in keywords:
        assert re.search(rf"\b{k}=", listed), f"Browser's docstring does not list {k}"


def test_module_and_the_diff_functions_say_what_they_return():
    assert "RuntimeError" in quorvale_rs.__doc__ and "kind" in quorvale_rs.__doc__
    for f in (quorvale_rs.diff_text, quorvale_rs.diff_screenshot):
        assert "JSON text" in f.__doc__ and "dict" not in f.__doc__
    assert "Euclidean distance" in quorvale_rs.diff_screenshot.__doc__
    assert "255 x sqrt(3)" in quorvale_rs.diff_screenshot.__doc__


# ---- what the docstrings promise, against what the calls do

def raises_section(member):
    doc = member.__doc__ or ""
    return doc.split("Raises:", 1)[1] if "Raises:" in doc else ""


@pytest.fixture(scope="module")
def kinds(browser, fixture_server):
    """A page with one of each thing the table provokes, and what was found on it."""
    page = browser.new_page()
    page.goto(fixture_server.url("/docstrings/kinds.html"))
    things = {"page": page, "session": quorvale_rs.Session(), "url": fixture_server.url("/docstrings/kinds.html")}
    for name in ("plain", "field", "disabled", "covered", "box"):
        things[name] = page.find("#" + name)
    things["root"] = page.find("#host").shadow_root()
    things["bare root"] = page.find("#bare-host").shadow_root()
    things["frame"] = page.frame("#inner")
    things["document"] = page.snapshot()
    things["document element"] = things["document"].find("#box")
    # Gone: one the page removed (found by a locator, and by find_all()), one of a page left.
    things["removed"], things["removed from a list"] = page.find("#doomed"), page.find_all("#doomed")[0]
    page.remove_element("#doomed")
    things["orphan root"] = page.find("#doomed-host").shadow_root()
    page.remove_element("#doomed-host")
    things["removed frame"] = page.frame("#doomed-frame")
    page.remove_element("#doomed-frame")
    other = browser.new_page()
    other.goto(things["url"])
    things["left"] = other.find("#plain")
    things["left root"] = other.find("#host").shadow_root()
    other.goto(things["url"] + "?again")
    # Nothing to ask any more: a closed tab and what was found on it; and a page of no origin.
    closed = browser.new_page()
    closed.goto(things["url"])
    things["closed"], things["closed page"] = closed.find("#plain"), closed
    closed.close()
    things["blank"] = browser.new_page()
    # A hidden element the page takes out of its document 800 ms after each load: found by then,
    # and gone before a 1500 ms click gives up waiting for its box.
    things["leaving"] = browser.new_page()
    things["leaving"].goto(fixture_server.url("/input/leaving.html?case=removed&after=800"))
    yield things
    things["leaving"].close()
    things["blank"].close()
    other.close()
    page.close()


P, E, F = quorvale_rs.Page, quorvale_rs.Element, quorvale_rs.Frame
NO_FILE = "/nonexistent/dir/file.txt"
KIND_TABLE = [
    # (member, who, call, kind)
    (P.click, "page", lambda p: p.click("#nowhere", timeout_ms=300), "timeout"),
    (P.click, "page", lambda p: p.click("#disabled", timeout_ms=300), "page_operation"),
    (P.click, "page", lambda p: p.click("div[["), "element_not_found"),
    (P.click, "page", lambda p: p.click("text="), "unsupported_locator"),
    (P.click, "leaving", lambda p: (p.goto(p.url()), p.click("#h", timeout_ms=1500)), "element_detached"),
    (P.input, "page", lambda p: p.input("#nowhere", "x", timeout_ms=300), "timeout"),
    (P.input, "page", lambda p: p.input("#disabled", "x", timeout_ms=300), "page_operation"),
    (P.input, "page", lambda p: p.input("xpath://p[", "x"), "element_not_found"),
    (P.input, "page", lambda p: p.input("#file", NO_FILE), "invalid_input"),
    (P.text, "page", lambda p: p.text("div[["), "element_not_found"),
    (P.text, "page", lambda p: p.text("text="), "unsupported_locator"),
    (P.attr, "page", lambda p: p.attr("div[[", "id"), "element_not_found"),
    (P.attr, "page", lambda p: p.attr("role=", "id"), "unsupported_locator"),
    (P.click_to_upload, "page", lambda p: p.click_to_upload("#covered", [NO_FILE]), "invalid_input"),
    (P.click_to_upload, "page", lambda p: p.click_to_upload("#covered", [__file__], timeout_ms=300),
     "page_operation"),
    (P.click_to_upload, "leaving", lambda p: (p.goto(p.url()), p.click_to_upload("#h", [__file__], 1500)),
     "element_detached"),
    (P.clipboard_read_text, "blank", lambda p: p.clipboard_read_text(), "unsupported_operation"),
    (P.clipboard_write_text, "blank", lambda p: p.clipboard_write_text("x"), "unsupported_operation"),
    (P.wait_for_doc_loaded, "closed page", lambda p: p.wait_for_doc_loaded(200), "page_operation"),
    (P.handle_alert, "closed page", lambda p: p.handle_alert(True, timeout_ms=5000), "page_operation"),
    (P.set_cookie, "blank", lambda p: p.set_cookie("name", "value"), "page_operation"),
    (P.remove_cookie, "blank", lambda p: p.remove_cookie("name"), "page_operation"),
    (P.set_local_storage, "blank", lambda p: p.set_local_storage("key", "value"), "javascript"),
    (P.set_session_storage, "blank", lambda p: p.set_session_storage("key", None), "javascript"),
    (P.set_upload_files, "page", lambda p: p.set_upload_files([]), "page_operation"),
    (P.set_upload_files, "page", lambda p: p.set_upload_files([NO_FILE]), "invalid_input"),
    (P.download, "page", lambda p: p.download("no address"), "http"),
    (P.download_to, "page", lambda p: p.download_to(p.url(), "/"), "io"),
    (P.wait_for, "page", lambda p: p.wait_for("#nowhere", 200), "timeout"),
    (P.wait_for, "page", lambda p: p.wait_for("div[["), "element_not_found"),
    (P.click_for_new_page, "page", lambda p: p.click_for_new_page("#nowhere", 300), "timeout"),
    (P.click_for_new_page, "page", lambda p: p.click_for_new_page("#disabled", 300), "page_operation"),
    (P.click_for_new_page, "page", lambda p: p.click_for_new_page("div[["), "element_not_found"),
    (P.click_for_new_page, "page", lambda p: p.click_for_new_page("text="), "unsupported_locator"),
    (P.click_for_new_page, "leaving", lambda p: (p.goto(p.url()), p.click_for_new_page("#h", 1500)),
     "element_detached"),
    (P.find, "page", lambda p: p.find("#nowhere"), "element_not_found"),
    (P.find, "page", lambda p: p.find("role="), "unsupported_locator"),
    (P.find_all, "page", lambda p: p.find_all("div[["), "element_not_found"),
    (P.remove_element, "page", lambda p: p.remove_element("div[["), "element_not_found"),
    (P.frame, "page", lambda p: p.frame("#nowhere"), "element_not_found"),
    (P.frame, "page", lambda p: p.frame("#nowhere", timeout_ms=200), "timeout"),
    (P.frame, "page", lambda p: p.frame("#seen"), "page_operation"),
    (P.save_screenshot, "page", lambda p: p.save_screenshot("/nonexistent/dir/shot.png"), "io"),
    (P.set_zoom_factor, "page", lambda p: p.set_zoom_factor(9), "invalid_input"),
    (P.scroll_down, "page", lambda p: p.scroll_down(float("inf")), "invalid_input"),
    (P.goto, "page", lambda p: p.goto("data:text/html," + "a" * (3 << 20)), "invalid_input"),
    (E.focus, "plain", lambda e: e.focus(), "page_operation"),
    (E.submit, "plain", lambda e: e.submit(), "page_operation"),
    (E.press_key, "field", lambda e: e.press_key("NoSuchKey"), "page_operation"),
    (E.click, "disabled", lambda e: e.click(300), "page_operation"),
    (E.clear, "disabled", lambda e: e.clear(300), "page_operation"),
    (E.input, "disabled", lambda e: e.input("x", 300), "page_operation"),
    (E.hover, "covered", lambda e: e.hover(300), "page_operation"),
    (E.find, "box", lambda e: e.find("#nowhere"), "element_not_found"),
    (E.find, "box", lambda e: e.find("div[["), "element_not_found"),
    (E.find, "box", lambda e: e.find("xpath:.//a["), "javascript"),
    (E.find, "box", lambda e: e.find("text="), "unsupported_locator"),
    (E.find_all, "box", lambda e: e.find_all("xpath:.//a["), "javascript"),
    (E.click, "removed", lambda e: e.click(300), "element_not_found"),
    (E.click, "removed from a list", lambda e: e.click(300), "element_detached"),
    (E.focus, "removed from a list", lambda e: e.focus(), "element_detached"),
    (E.find, "removed", lambda e: e.find("a"), "element_not_found"),
    (E.text, "left", lambda e: e.text(), "page_operation"),
    (E.attr, "left", lambda e: e.attr("id"), "page_operation"),
    (E.is_displayed, "left", lambda e: e.is_displayed(), "javascript"),
    (E.is_enabled, "left", lambda e: e.is_enabled(), "javascript"),
    (E.wait_until_displayed, "left", lambda e: e.wait_until_displayed(100), "javascript"),
    (E.wait_until_displayed, "closed", lambda e: e.wait_until_displayed(100), "page_operation"),
    (E.wait_until_hidden, "closed", lambda e: e.wait_until_hidden(100), "page_operation"),
    (F.find, "frame", lambda f: f.find("#nowhere"), "element_not_found"),
    (F.find, "frame", lambda f: f.find("div[["), "javascript"),
    (F.find_all, "frame", lambda f: f.find_all("xpath://p["), "javascript"),
    (F.find_all, "frame", lambda f: f.find_all("text="), "unsupported_locator"),
    (F.find, "removed frame", lambda f: f.find("p"), "page_operation"),
    (F.find_all, "removed frame", lambda f: f.find_all("p"), "page_operation"),
    (quorvale_rs.ShadowRoot.find, "root", lambda r: r.find("#nowhere"), "element_not_found"),
    (quorvale_rs.ShadowRoot.find, "root", lambda r: r.find("div[["), "element_not_found"),
    (quorvale_rs.ShadowRoot.find, "root", lambda r: r.find("xpath://p["), "unsupported_locator"),
    (quorvale_rs.ShadowRoot.find_all, "root", lambda r: r.find_all("text="), "unsupported_locator"),
    (quorvale_rs.ShadowRoot.find, "left root", lambda r: r.find("span"), "element_not_found"),
    (quorvale_rs.ShadowRoot.find, "left root", lambda r: r.find("xpath://span"), "javascript"),
    (quorvale_rs.ShadowRoot.find_all, "left root", lambda r: r.find_all("span"), "element_not_found"),
    (quorvale_rs.ShadowRoot.find_all, "left root", lambda r: r.find_all("xpath://span"), "javascript"),
    (quorvale_rs.ShadowRoot.host, "orphan root", lambda r: r.host(), "element_not_found"),
    (quorvale_rs.ShadowRoot.snapshot, "bare root", lambda r: r.snapshot(), "element_not_found"),
    (quorvale_rs.Document.find, "document", lambda d: d.find("div[["), "element_not_found"),
    (quorvale_rs.Document.find, "document", lambda d: d.find("xpath://div["), "unsupported_locator"),
    (quorvale_rs.Document.find_all, "document", lambda d: d.find_all("div[["), "element_not_found"),
    (quorvale_rs.DocumentElement.find, "document element", lambda d: d.find("#nowhere"), "element_not_found"),
    (quorvale_rs.DocumentElement.find_all, "document element", lambda d: d.find_all("xpath:.//a["),
     "unsupported_locator"),
    (quorvale_rs.Session.get, "session", lambda s: s.get("/no/such/path.html"), "http"),
    (quorvale_rs.Session.get, "session", lambda s: s.get("/"), "io"),
    (quorvale_rs.Session.post, "session", lambda s: s.post("/"), "http"),
]


@pytest.mark.parametrize("member, who, call, kind", KIND_TABLE,
                         ids=[f"{row[0].__qualname__}-{row[3]}-{i}" for i, row in enumerate(KIND_TABLE)])
def test_each_provoked_kind_is_the_one_the_docstring_promises(kinds, member, who, call, kind):
    with pytest.raises(RuntimeError) as err:
        call(kinds[who])
    assert err.value.kind == kind, str(err.value)
    assert f'"{kind}"' in raises_section(member), f"{member.__qualname__} does not promise {kind}"


def test_what_the_docstrings_say_the_calls_do(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/docstrings/kinds.html"))
    # Nothing focused yet: the body is the active element.
    assert page.active_element().attr("outerHTML").startswith("<body>")
    assert "the body when no other has it" in P.active_element.__doc__
    # Typed text goes after what a prefilled field holds; attr("value") stays the markup's.
    page.input("#field", " typed")
    assert page.text("#seen") == "held typed"
    assert page.attr("#field", "value") == page.find("#field").attr("value") == "held"
    for member in (P.input, E.input, P.attr, E.attr):
        said = " ".join(member.__doc__.split())
        assert ("goes after what" if member.__name__ == "input" else "not what was typed") in said, member
    # Keys are the US keyboard's: a character beyond ASCII or a chord is no key.
    for key in ("é", "Control+a"):
        with pytest.raises(RuntimeError) as err:
            page.find("#field").press_key(key)
        assert err.value.kind == "page_operation" and f"no key definition for {key}" in str(err.value)
    assert "one printable ASCII character" in " ".join(E.press_key.__doc__.split())
    # A user-agent root is queried like any other.
    ua = page.find("#field").shadow_root()
    assert ua is not None and ua.find("div") is not None and ua.find_all("div")
    assert "user-agent roots (such" in quorvale_rs.ShadowRoot.__doc__
    # A root's snapshot holds its first top-level element alone.
    root = page.find("#host").shadow_root()
    assert root.snapshot().html() == '<p id="first">first</p>'
    assert "second" in root.html()
    assert "first top-level element" in quorvale_rs.ShadowRoot.snapshot.__doc__
    # XPath below an element: "/" reads below it, "//" inside an expression the whole document.
    box = page.find("#box")
    document_box = page.snapshot().find("#box")
    for element in (box, document_box):
        assert [e.attr("id") for e in element.find_all("xpath://a")] == ["inside"]
        assert element.find("xpath:(//a)[2]").attr("id") == "outside"
    assert '"(//a)[1]" is the' in E.find.__doc__ and '"(//a)[1]" is the' in quorvale_rs.DocumentElement.find.__doc__
    # A text look-up reaches into a frame of the page's process, waiting as finding; find_all() stays out.
    assert page.wait_for("text=deep", 0).attr("id") == page.find("text=deep").attr("id") == "deep"
    assert page.find_all("text=deep") == []
    assert "frames that run in the page's process" in " ".join(P.wait_for.__doc__.split())
    # No text is "", no innerText at all (SVG) is None.
    assert page.find("#empty").text() == page.text("#empty") == ""
    assert page.find("#svg").text() is None and page.text("#svg") is None
    for member in (E.text, P.text):
        assert '"" ' in member.__doc__ and "SVG" in member.__doc__, member
    # One the page removed is not displayed: a wait for it to go ends, one for it to show runs out.
    plain = page.find("#plain")
    page.remove_element("#plain")
    assert plain.is_displayed() is False and plain.is_alive() is False
    assert plain.wait_until_hidden(60000) is True and plain.wait_until_displayed(100) is False
    assert "the page removed" in E.is_displayed.__doc__ and "removed" in E.wait_until_hidden.__doc__
    # An element without a layout box gets a script click once the time is up, and the call returns.
    boxless = page.find("#boxless")
    boxless.click(100)
    assert boxless.attr("text") == "clicked"
    page.click("#boxless", timeout_ms=100)
    for member in (E.click, P.click):
        assert "through a script once the time is up" in " ".join(member.__doc__.split()), member
    # A prompt accepted without a text gets an empty one, not its preset.
    page.click("#ask")
    assert page.handle_alert(True) == "name?"
    assert page.text("#ask") == "[]"
    assert "with an empty text" in P.handle_alert.__doc__
    # A javascript: address whose value is a text makes that text the document.
    page.goto("javascript:'shown'")
    assert page.find("body").text() == "shown"
    assert "replaces the document with that text" in " ".join(P.goto.__doc__.split())
    page.close()


def test_what_an_open_dialog_does_to_the_calls(browser, fixture_server):
    page = browser.new_page()
    page_url = fixture_server.url("/docstrings/kinds.html")
    page.goto(page_url)
    plain = page.find("#plain")
    frame, root = page.frame("#inner"), page.find("#host").shadow_root()
    page.click("#ask")
    try:
        for call, kind in ((lambda: page.find("#plain"), "element_not_found"),
                           (lambda: page.text("#plain"), "element_not_found"),
                           (lambda: plain.click(100), "element_not_found"),
                           (lambda: plain.attr("id"), "page_operation"),
                           (page.html, "page_operation"),
                           (page.ready_state, "javascript"),
                           (plain.is_displayed, "javascript"),
                           # at once: a wait that let the check fail until its end would give False
                           (lambda: plain.wait_until_displayed(100), "javascript"),
                           (lambda: frame.find("p"), "javascript"),
                           (lambda: root.find("p"), "element_not_found"),
                           (lambda: root.find("xpath://p"), "javascript"),
                           # the page's address decides its cookies, and cannot be read now
                           (lambda: page.download(page_url), "page_operation"),
                           (lambda: page.download_to(page_url, "/tmp/unwritten"), "page_operation")):
            with pytest.raises(RuntimeError) as err:
                call()
            assert err.value.kind == kind, str(err.value)
        # It cannot be asked, so it does not count as alive until the dialog is answered.
        alive_then = plain.is_alive()
    finally:
        page.handle_alert(False)
    assert alive_then is False and plain.is_alive()
    for member in (P.download, P.download_to):
        assert '"page_operation"' in raises_section(member), member
    for member in (E.is_alive, E.wait_until_displayed):
        assert "a JavaScript dialog holds the page" in " ".join(member.__doc__.split()), member
    said = " ".join(P.__doc__.split())
    assert 'kind "element_not_found", reads with "page_operation"' in said
    assert 'a state check with "javascript"' in " ".join(E.__doc__.split())
    assert 'title() fail at once with kind "javascript"' in " ".join(F.__doc__.split())
    assert 'XPath look-up, html() and snapshot() with "javascript"' in " ".join(quorvale_rs.ShadowRoot.__doc__.split())
    page.close()


def test_a_dialog_does_not_hold_a_frame_of_another_site(browser, fixture_server):
    inner = fixture_server.other_url("/body?" + urllib.parse.urlencode(
        {"ct": "text/html", "text": "<title>other</title><p id=x>other <b>b</b></p><input id=i><div id=h></div>"
                                    "<script>h.attachShadow({mode: 'open'}).innerHTML = '<i>s</i>'</script>"}))
    page = browser.new_page()
    outer = f'<iframe id=o src="{inner}"></iframe><button id=ask onclick="alert(1)">a</button>'
    page.goto(fixture_server.url("/body?" + urllib.parse.urlencode({"ct": "text/html", "text": outer})))
    frame = page.frame("#o")
    para, field, root = frame.find("#x"), frame.find("#i"), frame.find("#h").shadow_root()
    page.click("#ask")
    try:
        assert (frame.title(), frame.find("b").text(), len(frame.find_all("p"))) == ("other", "b", 1)
        assert (para.text(), para.is_displayed(), para.is_alive()) == ("other b", True, True)
        assert para.find("b").text() == "b"
        assert (root.find("i").text(), root.find("xpath://i").text(), root.host().attr("id")) == ("s", "s", "h")
        for action in (lambda: para.click(300), lambda: para.hover(300), lambda: field.input("x", 300),
                       lambda: field.press_key("a")):
            with pytest.raises(RuntimeError) as err:
                action()
            assert err.value.kind == "page_operation", str(err.value)
    finally:
        page.handle_alert(True)
    assert "from another site, which runs in a process of its own, is not held" in " ".join(F.__doc__.split())
    assert "a click, hover or typing on it fails with \"page_operation\"" in " ".join(E.__doc__.split())
    assert "a root in a frame from another site" in " ".join(quorvale_rs.ShadowRoot.__doc__.split())
    page.close()


def test_what_a_closed_browser_gives_the_calls_of_its_pages(tmp_path, fixture_server):
    browser = launch_browser(tmp_path)
    page = browser.new_page()
    page.goto(fixture_server.url("/docstrings/kinds.html"))
    browser.close()
    # A script of the module in the page fails as a script; the other calls as the page's.
    for call, kind in ((page.ready_state, "javascript"),
                       (lambda: page.wait_for_doc_loaded(100), "javascript"),
                       (lambda: page.scroll_down(10), "javascript"),
                       (page.zoom_factor, "javascript"),
                       (page.active_element, "javascript"),
                       (page.url, "page_operation"),
                       (lambda: page.find("#plain"), "page_operation"),
                       (page.tabs_count, "browser_operation")):
        with pytest.raises(RuntimeError) as err:
            call()
        assert err.value.kind == kind and "connection closed" in str(err.value), str(err.value)
    said = " ".join(P.__doc__.split())
    assert 'active_element()) raise "javascript" once Browser.close() has closed it' in said
    assert "or once Browser.close() has closed the browser" in " ".join(P.wait_for_doc_loaded.__doc__.split())


NUL_TABLE = [
    # (member, who, call): a NUL would cut the text short in a path, a header or a command line
    (quorvale_rs.Session.set_header, "session", lambda s: s.set_header("X-A", "a\0b")),
    (quorvale_rs.Session.set_user_agent, "session", lambda s: s.set_user_agent("a\0b")),
    (quorvale_rs.Session.set_download_path, "session", lambda s: s.set_download_path("a\0b")),
    (P.download_to, "page", lambda p: p.download_to(p.url(), "/tmp/a\0b")),
    (P.save_screenshot, "page", lambda p: p.save_screenshot("/tmp/a\0b")),
    (P.input, "page", lambda p: p.input("#field", "a\0b")),
    (E.input, "field", lambda e: e.input("a\0b")),
    (quorvale_rs.Browser.launch, None, lambda _: quorvale_rs.Browser.launch(args=["--a\0b"])),
]


@pytest.mark.parametrize("member, who, call", NUL_TABLE, ids=[row[0].__qualname__ for row in NUL_TABLE])
def test_a_nul_character_raises_the_value_error_the_docstring_names(kinds, member, who, call):
    with pytest.raises(ValueError, match="embedded null character"):
        call(kinds.get(who))
    assert re.search(r"^    ValueError: .*NUL", raises_section(member), re.M | re.S), member.__qualname__
