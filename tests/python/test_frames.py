"""Page.frame, the Frame class and Element.find / find_all, as Python programs use them."""

import gc
import inspect
import os
import time

import pytest

from quorvale_rs import Element, Frame

from conftest import launch_browser, wait_until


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
    assert [e.text() for e in frames_page.find_all("css:p.x")] == ["out"]
    marked = "css:[data-quorvale-page-marker]"
    assert frame.find_all(marked) == [] and frames_page.find_all(marked) == []
    assert frame.title() == ""
    assert frame.url() == fixture_server.url("/frames/child.html")
    assert isinstance(frame.id, str) and frame.id
    assert frames_page.frame("#f", timeout_ms=1000).id == frame.id
    with pytest.raises(TypeError):
        frame.id()


def test_frame_failures(frames_page):
    frame = frames_page.frame("#f")
    with pytest.raises(RuntimeError) as info:
        frame.find("css:#nope")
    assert info.value.kind == "element_not_found"
    assert str(info.value) == "element not found: frame element not found: css:#nope"
    assert frame.find_all("css:#nope") == []

    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        frames_page.frame("", timeout_ms=5000)
    assert info.value.kind == "unsupported_locator"
    assert time.monotonic() - start < 1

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


def processes_mentioning(text):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(name))
            except OSError:
                pass
    return found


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
        start = time.monotonic()
        assert page.frame("#f", timeout_ms=5000).find("css:#level").text() == "left 29"
        assert time.monotonic() - start < 5
    finally:
        page.close()
