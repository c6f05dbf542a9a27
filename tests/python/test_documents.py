"""Offline documents as Python sees them, and the two comparison functions."""

import json
import math
import struct
import time
import urllib.parse
import zlib

import pytest

import quorvale_rs

from conftest import ticking


# ---- documents


@pytest.fixture
def make_document(tmp_path):
    """A Document of the given HTML, read by a Session from a local file (base URL: its file URL)."""
    if not hasattr(getattr(quorvale_rs, "Response", None), "document"):
        pytest.skip("Response.document is not part of the module yet")
    counter = iter(range(1000))

    def make(html):
        path = tmp_path / f"doc{next(counter)}.html"
        path.write_text(html, encoding="utf-8")
        return quorvale_rs.Session().get(str(path)).document

    return make


@pytest.fixture
def links(server):
    if not hasattr(getattr(quorvale_rs, "Response", None), "document"):
        pytest.skip("Response.document is not part of the module yet")
    return quorvale_rs.Session().get(server.url("/documents/links.html")).document


def test_classes_are_not_instantiable():
    for cls in (quorvale_rs.Document, quorvale_rs.DocumentElement):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert quorvale_rs.Document.__module__ == "quorvale_rs"
    assert quorvale_rs.DocumentElement.__name__ == "DocumentElement"


def test_not_found_and_invalid_locators(make_document):
    doc = make_document("<div><span>x</span></div>")
    assert doc.find_all("css:p") == []
    with pytest.raises(RuntimeError) as e:
        doc.find("  css:p  ")
    assert str(e.value) == "element not found: css:p"
    assert e.value.kind == "element_not_found"
    assert e.value.locator is None and e.value.operation is None
    with pytest.raises(RuntimeError) as e:
        doc.find("css:div[")
    assert str(e.value).startswith("element not found: invalid css selector `div[`: ")
    assert e.value.kind == "element_not_found"
    with pytest.raises(RuntimeError) as e:
        doc.find_all("xpath://p[")
    assert str(e.value).startswith("unsupported locator syntax: invalid xpath `//p[`: ")
    assert e.value.kind == "unsupported_locator"
    with pytest.raises(RuntimeError) as e:
        doc.find("")
    assert e.value.kind == "unsupported_locator"


def test_hostile_nesting_is_refused_not_parsed_for_minutes(make_document):
    # 100 000 nested divs would keep the parser busy for minutes; misnested bold tags with ids
    # would make billions of nodes
    for html in ("<div>" * 100_000, "".join(f"<p><b id={i}>x</p>" for i in range(5000))):
        doc = make_document(html)
        for query in (lambda: doc.find("css:div"), lambda: doc.find_all("xpath://b"), lambda: doc.find("text:x")):
            with pytest.raises(RuntimeError) as e:
                query()
            assert str(e.value) == "unsupported operation: the document's markup nests too deeply to be parsed"
            assert e.value.kind == "unsupported_operation"
    # deep but cheap to parse, and long but shallow
    assert len(make_document("<span>" * 50_000 + "x").find_all("css:span")) == 50_000
    assert len(make_document("<p><font>x</p>" * 50_000).find_all("css:p")) == 50_000


def test_arguments_are_checked(make_document):
    doc = make_document("<p>x</p>")
    with pytest.raises(TypeError, match="argument 'locator'"):
        doc.find(b"css:p")
    with pytest.raises(TypeError):
        doc.find()
    with pytest.raises(TypeError):
        doc.find("css:p", "extra")
    p = doc.find(locator="css:p")
    with pytest.raises(TypeError, match="argument 'name'"):
        p.attr(1)
    with pytest.raises(AttributeError):
        p.anything = 1
    assert doc.find("css:p") is not doc.find("css:p")


def test_attr_table(links, server):
    base = server.url("/documents/")
    rel = links.find("#rel")
    assert rel.attr("href") == base + "page2"
    assert rel.attr("HREF") == "page2"
    assert links.find("#js").attr("href") == "JavaScript:void(0)"
    assert links.find("#mail").attr("href") == "MAILTO:someone@example.test"
    assert links.find("#empty").attr("href") == ""
    assert links.find("#none").attr("href") is None
    assert links.find("#abs").attr("href") == "https://other.test/a%20b"
    pic = links.find("#pic")
    assert pic.attr("src") == base + "img/x.png"
    assert pic.attr("Src") == "img/x.png"
    assert pic.attr("Text") == "attribute named text"
    assert pic.attr("text") is None
    assert pic.attr("missing") is None
    p = links.find("css:#main p")
    assert p.attr("text") == "one"
    assert p.attr("innerText") == "one"
    assert p.attr("html") == p.attr("outerHTML") == p.html() == "<p>one</p>"
    assert links.find("xpath://p[2]").attr("innerHTML") == 'two <a id="rel" href="page2">next</a>'


def test_snapshots_keep_a_leading_line_feed(browser, server):
    # The browser writes a <pre>'s leading line feed once, which a parse alone would drop.
    page = browser.new_page()
    try:
        page.goto(server.url("/documents/line_feeds.html"))
        doc = page.snapshot()
        texts = {"written": "\ntwo line feeds in the source, one in the text", "pre": "\npre",
                 "textarea": "\ntextarea", "listing": "\nlisting"}
        for name, text in texts.items():
            element = doc.find("#" + name)
            assert element.attr("innerText") == text, name
            assert element.html() == page.find("#" + name).attr("outerHTML"), name
        assert page.find("#host").shadow_root().snapshot().attr("innerText") == "\ninner"
    finally:
        page.close()


# What markup writes back whole only with care: controls and noncharacters, carriage returns
# (by reference in the source, set by script), references and white space.
DATA_PAGE = (
    b'<!doctype html><html><head><title>data</title></head><body>'
    b'<p id="ref" title="line1&#13;&#10;line2 &amp;&lt;&quot;&#9;">a&#13;b &#1;&#x85;&#xFDD0;&nbsp;</p>'
    b'<p id="raw" title="a\x01b\x0bc\xc2\x85d">a\x01b\x7f\xc2\x9fc\xef\xbf\xbe\xf0\x9f\xbf\xbf</p>'
    b'<textarea id="area">x&#13;&#10;y</textarea><pre id="pre">&#13;&#10;lead</pre>'
    b'<svg><text id="svg" x="1">s&#13;t</text></svg><div id="built"></div><div id="host"></div><script>'
    b'const built = document.getElementById("built");'
    b'for (const [tag, id, text] of [["p", "crlf", "a\\r\\nb\\rc\\u0001"], ["textarea", "typed", "\\r\\nx"],'
    b'    ["title", "heading", "t\\rt"]]) {'
    b'  const e = built.appendChild(document.createElement(tag)); e.id = id; e.textContent = text;'
    b'  e.setAttribute("data-v", text + "\\u000b\\ufdd0"); }'
    b'const inner = document.createElement("p"); inner.id = "in-root"; inner.textContent = "r\\r\\nn\\u0085";'
    b'inner.title = "\\r\\u0002"; document.getElementById("host").attachShadow({mode: "closed"}).appendChild(inner);'
    b'</script></body></html>'
)
LATIN_PAGE = b'<!doctype html><p id="c1" title="\x81\x8d\x80">\x81\x8d\x90\x9d\x93</p>'


def test_snapshots_and_responses_hold_the_data_of_the_page(browser, server):
    page = browser.new_page()
    try:
        for charset, body, in_source, built in [
                ("utf-8", DATA_PAGE, ["ref", "raw", "area", "pre", "svg"], ["crlf", "typed", "heading"]),
                ("windows-1252", LATIN_PAGE, ["c1"], [])]:
            url = server.url("/body?" + urllib.parse.urlencode({"ct": "text/html; charset=" + charset, "hex": body.hex()}))
            page.goto(url)
            snapshot, response = page.snapshot(), quorvale_rs.Session().get(url).document
            for name in in_source + built:
                live = page.find("#" + name)
                for read in ("innerText", "title", "data-v"):
                    expected = live.attr(read)
                    assert snapshot.find("#" + name).attr(read) == expected, (name, read)
                    if name in in_source:
                        assert response.find("#" + name).attr(read) == expected, (name, read)
            if body is DATA_PAGE:
                assert "\r" in page.find("#crlf").attr("innerText") and "\x01" in page.find("#raw").attr("title")
                root = page.find("#host").shadow_root()
                offline = root.snapshot()
                for read in ("innerText", "title"):
                    assert offline.attr(read) == root.find("#in-root").attr(read), read
    finally:
        page.close()


def test_lone_surrogates_in_the_page_read_as_replacement_characters(browser, server):
    page = browser.new_page()
    try:
        page.goto(server.url("/documents/lone_surrogates.html"))
        assert page.title() == "cut \ufffd"
        expected = {"high": "a\ufffd", "low": "\ufffdb", "pair": "\U0001F600", "literal": "\\ud83d"}
        doc = page.snapshot()
        assert "\ufffd" in page.html()
        for name, text in expected.items():
            assert page.find("#" + name).text() == text, name
            assert doc.find("#" + name).text() == text, name
        assert doc.find("#low").attr("title") == page.find("#low").attr("title") == "t\ufffd"
    finally:
        page.close()


def test_links_resolve_against_the_base_element_as_in_the_page(browser, server):
    url = server.url("/documents/base.html")
    page = browser.new_page()
    try:
        page.goto(url)
        docs = {"snapshot": page.snapshot(), "response": quorvale_rs.Session().get(url).document}
        for locator, name in [("#page", "href"), ("#query", "href"), ("#fragment", "href"), ("#up", "href"),
                              ("#host", "href"), ("#pic", "src")]:
            live = page.find(locator).attr(name)
            assert live.startswith(server.url("/other/")) or live.startswith("http://host.test/"), live
            for kind, doc in docs.items():
                assert doc.find(locator).attr(name) == live, (kind, locator)
                assert doc.find("css:body").find(locator).attr(name) == live, (kind, locator)
        # An empty value is the base itself in the page, and stays empty offline.
        for locator, name in [("#empty", "href"), ("#blank", "src")]:
            assert page.find(locator).attr(name) == server.url("/other/dir/")
            assert [doc.find(locator).attr(name) for doc in docs.values()] == ["", ""]
    finally:
        page.close()


def test_an_xpath_of_no_node_set_finds_nothing_offline_and_is_refused_live(browser, server):
    page = browser.new_page()
    try:
        page.goto(server.url("/documents/links.html"))
        body, offline = page.find("css:body"), page.snapshot()
        for query in ("xpath:count(//a)", "xpath:string(//a)", "xpath:true()"):
            assert offline.find_all(query) == [] and offline.find("css:body").find_all(query) == []
            with pytest.raises(RuntimeError) as err:
                offline.find(query)
            assert err.value.kind == "element_not_found"
            for where, kind in ((page, "element_not_found"), (body, "javascript")):
                with pytest.raises(RuntimeError) as err:
                    where.find_all(query)
                assert err.value.kind == kind, query
    finally:
        page.close()


def test_href_without_usable_base(make_document):
    # The file URL of the document is its base; a value that resolves against it changes.
    doc = make_document('<a href="page2">x</a>')
    assert doc.find("css:a").attr("href").startswith("file:///")
    assert doc.find("css:a").attr("href").endswith("/page2")


def test_text_and_blank_content(links):
    blank = links.find("#blank")
    assert blank.text() is None
    assert blank.attr("innerText") is not None and blank.attr("innerText").strip() == ""
    void = links.find("#void")
    assert void.text() is None
    assert void.attr("innerText") is None
    assert links.find("css:#main").text() == "onetwo next"


def test_scoped_queries(make_document):
    doc = make_document("<div id=a class=x><div class=x><a>1</a></div></div><a>2</a>")
    outer = doc.find("#a")
    assert [e.text() for e in outer.find_all("xpath://a")] == ["1"]
    assert [e.text() for e in outer.find_all("xpath:(//a)")] == ["1", "2"]
    assert outer.find("xpath:.").attr("id") == "a"
    assert all(e.attr("id") != "a" for e in outer.find_all("css:div.x"))
    assert len(outer.find_all("css:div.x")) == 1
    assert [e.text() for e in doc.find_all("xpath:  //a  ")] == ["1", "2"]
    with pytest.raises(RuntimeError) as e:
        outer.find("css:p")
    assert str(e.value) == "element not found: css:p"


def test_document_property(make_document):
    doc = make_document("<p>x</p>")
    assert doc.html == "<p>x</p>"
    element = doc.find("css:p")
    del doc
    assert element.text() == "x"


# ---- comparisons


def png(width, height, pixels):
    """A minimal RGBA PNG; pixels is a flat list of (r, g, b, a) tuples."""
    raw = b""
    for y in range(height):
        raw += b"\x00" + b"".join(bytes(p) for p in pixels[y * width:(y + 1) * width])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def test_diff_text_json():
    assert quorvale_rs.diff_text("a\nb\n", "a\nb\n") == (
        '{"additions":0,"changed":false,"diff":"","identical":true,"removals":0,"unchanged":2}')
    assert json.loads(quorvale_rs.diff_text("x\n", "x\n"))["unchanged"] == 1
    assert json.loads(quorvale_rs.diff_text("", ""))["unchanged"] == 0
    # A lone carriage return ends a line only where the texts are compared line by line.
    assert json.loads(quorvale_rs.diff_text("a\rb", "a\rb"))["unchanged"] == 1
    assert json.loads(quorvale_rs.diff_text("a\rb", "a\rc"))["unchanged"] == 1
    assert json.loads(quorvale_rs.diff_text("a\rb", "a\rc"))["removals"] == 1
    assert json.loads(quorvale_rs.diff_text("a\rb", "a\rc"))["additions"] == 1
    assert "is 1 line against itself" in " ".join(quorvale_rs.diff_text.__doc__.split())
    out = json.loads(quorvale_rs.diff_text(before="a\n", after="b\n"))
    assert out["diff"] == "--- before\n+++ after\n@@ -1 +1 @@\n-a\n+b\n"
    assert (out["additions"], out["removals"], out["identical"]) == (1, 1, False)
    assert json.loads(quorvale_rs.diff_text("é\n", "ü\t\"\n"))["diff"].endswith('+ü\t"\n')
    with pytest.raises(TypeError, match="argument 'before'"):
        quorvale_rs.diff_text(b"a", "b")
    with pytest.raises(TypeError):
        quorvale_rs.diff_text("a")


def test_diff_screenshot():
    image = png(2, 2, [(10, 20, 30, 255)] * 4)
    assert quorvale_rs.diff_screenshot(image, image) == (
        '{"different_pixels":0,"matched":true,"mismatch_percentage":0.0,"total_pixels":4}')
    assert quorvale_rs.diff_screenshot(png(10, 10, [(0, 0, 0, 255)] * 100), png(20, 10, [(0, 0, 0, 255)] * 200)) == (
        '{"different_pixels":100,"dimension_mismatch":{"actual":{"height":10,"width":20},'
        '"expected":{"height":10,"width":10}},"matched":false,"mismatch_percentage":100.0,"total_pixels":100}')
    changed = png(2, 2, [(11, 20, 30, 255)] + [(10, 20, 30, 255)] * 3)
    alpha_only = png(2, 2, [(10, 20, 30, 0)] * 4)
    black, white = png(2, 2, [(0, 0, 0, 255)] * 4), png(2, 2, [(255, 255, 255, 255)] * 4)
    cases = [
        (image, changed, 0, 1),
        (image, changed, 0.1, 0),
        (image, alpha_only, 0.0, 0),
        (image, changed, 1.0, 0),
        # the largest distance counts below 1, and not at 1
        (white, black, 1.0, 0),
        (white, black, math.nextafter(1.0, 0.0), 4),
    ]
    for baseline, current, threshold, different in cases:
        out = json.loads(quorvale_rs.diff_screenshot(baseline, current, threshold))
        assert out["different_pixels"] == different, (threshold, out)
        assert out["matched"] == (different == 0)
        assert out["mismatch_percentage"] == different * 25.0


def big_png(width, height, seed):
    """A PNG of noise (costly to decode), quickly made."""
    rows = bytes(range(256)) * (width * 4 // 256 + 2)
    raw = b"".join(b"\x00" + rows[(y * seed) % 256:(y * seed) % 256 + width * 4] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")


def test_comparisons_let_other_threads_run():
    baseline, current = big_png(3000, 3000, 7), big_png(3000, 3000, 11)
    before = "".join(f"line {i}\n" for i in range(200_000))
    after = "".join(f"line {i}\n" if i % 10 else "x\n" for i in range(200_000))
    for compare in (lambda: quorvale_rs.diff_screenshot(baseline, current),
                    lambda: quorvale_rs.diff_text(before, after)):
        with ticking() as stamps:
            time.sleep(0.02)  # the ticker is under way
            start = time.monotonic()
            json.loads(compare())
            end = time.monotonic()
        during = [s for s in stamps if start < s < end]
        # Holding the interpreter, the call would let no tick in; one every 5 ms otherwise.
        assert len(during) >= min(3, (end - start) / 0.02), (len(during), end - start)


def test_diff_screenshot_failures():
    image = png(1, 1, [(0, 0, 0, 255)])
    with pytest.raises(RuntimeError) as e:
        quorvale_rs.diff_screenshot(b"not an image", b"also not")
    assert str(e.value).startswith("Failed to decode baseline image: ")
    assert not hasattr(e.value, "kind")
    with pytest.raises(RuntimeError) as e:
        quorvale_rs.diff_screenshot(image, image[:20])
    assert str(e.value).startswith("Failed to decode current image: ")
    with pytest.raises(TypeError, match="argument 'baseline'"):
        quorvale_rs.diff_screenshot(bytearray(image), image)
    with pytest.raises(TypeError, match="argument 'current'"):
        quorvale_rs.diff_screenshot(image, "text")
    with pytest.raises(TypeError, match="argument 'threshold'"):
        quorvale_rs.diff_screenshot(image, image, None)
