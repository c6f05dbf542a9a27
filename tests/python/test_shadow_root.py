"""Element.shadow_root, Frame.shadow_root and the ShadowRoot class, as Python programs use them,
on a page of custom elements with open, closed, empty and nested roots."""

import pydoc

import pytest

import quorvale_rs
from quorvale_rs import DocumentElement, Element, ShadowRoot


@pytest.fixture(scope="module")
def page(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/shadow/components.html"))
    yield page
    page.close()


def root(page, host):
    found = page.find("css:" + host).shadow_root()
    assert isinstance(found, ShadowRoot)
    return found


def texts(elements):
    return [e.text() for e in elements]


def test_roots_of_every_kind_and_none_without(page):
    for host in ("#open", "#closed", "#field"):  # open, closed, and the input's user-agent root
        assert isinstance(page.find("css:" + host).shadow_root(), ShadowRoot)
    assert page.find("css:#plain").shadow_root() is None
    # A frame's root is its owner element's: an ordinary iframe has none.
    assert page.frame("#frame").shadow_root() is None
    assert page.find("css:#frame").shadow_root() is None


def test_css_queries_and_their_failures(page):
    r = root(page, "#open")
    found = r.find_all("css:span.x")
    assert texts(found) == ["one", "two", "three"]
    assert all(isinstance(e, Element) for e in found)
    assert r.find("css:span.x").text() == "one"
    assert r.find_all("css:em") == []  # the light DOM is outside the root

    with pytest.raises(RuntimeError) as info:
        r.find("css:i")
    assert info.value.kind == "element_not_found"
    assert str(info.value) == "element not found: i"
    assert r.find_all("css:i") == []

    for query in (r.find, r.find_all):
        with pytest.raises(RuntimeError) as info:
            query("css:span[")
        assert info.value.kind == "element_not_found"
        assert str(info.value).startswith(
            "element not found: ShadowRoot operation selector lookup failed: page operation failed: ")
    with pytest.raises(RuntimeError) as info:
        r.find("")
    assert info.value.kind == "unsupported_locator"


def test_closed_root_is_queried(page):
    r = root(page, "#closed")
    assert texts(r.find_all("css:p.c")) == ["closed one", "closed two"]
    assert r.find("xpath://p[2]").text() == "closed two"


def test_html_is_the_roots_inner_html(page):
    for host in ("#open", "#closed"):
        inner = page.find("css:" + host).attr("data-inner")  # innerHTML as the page's script read it
        assert root(page, host).html() == "<shadow_root>" + inner + "</shadow_root>"
    assert root(page, "#empty").html() == "<shadow_root></shadow_root>"


def test_host_is_an_element_that_acts(page):
    host = root(page, "#open").host()
    assert isinstance(host, Element)
    assert host.attr("id") == "open"
    assert host.find("css:em").text() == "light"
    inner_host = root(page, "#outer").find("css:inner-box")
    nested = inner_host.shadow_root()
    assert nested.find("css:i").text() == "deep"
    assert nested.host().attr("id") == "inner"


def test_xpath_inside_a_root(page):
    r = root(page, "#open")
    assert r.find("xpath://span").text() == "one"
    assert r.find_all("xpath://span/text()") == []
    with pytest.raises(RuntimeError) as info:
        r.find("xpath://span/text()")
    assert info.value.kind == "element_not_found"
    assert str(info.value) == "element not found: shadow root element not found"
    # Each result is the element the query matched, whatever its CSS path would select.
    assert root(page, "#paths").find("xpath:(//span)[2]").text() == "target"
    assert root(page, "#dots").find("xpath://span").attr("id") == "x.y"
    # A tree whose markup parses back to another one: no element by position, which would be
    # another than the one the query matched (div#after-p for div#in-p).
    built = root(page, "#built")
    for locator in ("xpath://div[@id='in-p']", "xpath://div[@id='after-p']", "xpath://p"):
        with pytest.raises(RuntimeError) as info:
            built.find(locator)
        assert info.value.kind == "element_not_found" and "parses back to another tree" in str(info.value)
    assert [e.attr("id") for e in built.find_all("css:div")] == ["in-p", "after-p"]


def test_snapshot_is_an_offline_fragment_at_the_page_address(page, fixture_server):
    doc = root(page, "#links").snapshot()
    assert isinstance(doc, DocumentElement)
    link = doc.find("css:a")
    assert link.text() == "relative"
    assert link.attr("href") == fixture_server.url("/shadow/rel")


def test_no_marker_is_left_in_any_tree(page):
    r = root(page, "#open")
    r.find_all("css:span.x")
    r.find_all("xpath://span")
    r.host()
    marked = "css:[data-quorvale-marker]"
    assert page.find_all(marked) == []
    for host in ("#open", "#closed", "#paths", "#links", "#dots", "#outer"):
        assert root(page, host).find_all(marked) == []


def test_help_shows_the_members():
    text = pydoc.render_doc(quorvale_rs.ShadowRoot, renderer=pydoc.plaintext)
    for member in ("html(self, /)", "host(self, /)", "find(self, /, locator)", "find_all(self, /, locator)",
                   "snapshot(self, /)"):
        assert member in text
