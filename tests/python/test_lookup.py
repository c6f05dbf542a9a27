"""Page.find / find_all / wait_for with every locator kind, and reading what they found."""

import time
import urllib.parse

import pytest

from quorvale_rs import Element


@pytest.fixture(scope="module")
def lookup_page(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/nav/lookup.html"))
    return page


@pytest.fixture(scope="module")
def reading_page(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/nav/reading.html"))
    return page


@pytest.mark.parametrize("locator, element_id", [
    ("#first", "first"),
    ("div.item", "first"),
    ("css:div.item + div", "second"),
    ("xpath://div[@id='second']", "second"),
    ("xpath:(//div[@class='item'])[2]", "second"),
    ("text=Save", "save"),
    ("role=button[name='Save']", "save"),
    ("role=button[name='Cancel it']", "cancel"),
    ("placeholder=Search", "search"),
    ("testid=tid", "tested"),
    ("label=Name", "name"),
    ("@title=tip", "tip"),
    ("@id=second", "second"),
    ("@e7", "ref"),
])
def test_every_locator_kind(lookup_page, locator, element_id):
    element = lookup_page.find(locator)
    assert type(element) is Element
    assert element.attr("id") == element_id


def test_no_match_and_bad_locators(lookup_page):
    with pytest.raises(RuntimeError) as info:
        lookup_page.find("#missing")
    err = info.value
    assert err.kind == "element_not_found"
    assert str(err) == "element not found: page operation find element failed: no element matches selector #missing"
    for name in ("operation", "locator", "url", "timeout", "matched_count", "element_state", "failure_reason"):
        assert getattr(err, name) is None, name

    with pytest.raises(RuntimeError) as info:
        lookup_page.find("xpath://section")
    assert info.value.kind == "element_not_found"
    assert "find element by xpath" in str(info.value)

    with pytest.raises(RuntimeError) as info:
        lookup_page.find("text=")
    assert info.value.kind == "unsupported_locator"
    assert lookup_page.find_all("#missing") == []
    with pytest.raises(TypeError):
        lookup_page.find(None)


INVALID = [
    ("div[[", "div[[' is not a valid selector."),
    ("xpath://div[", "//div[' is not a valid XPath expression."),
    ("xpath:count(//div)", "The result is not a node set, and therefore cannot be converted to the desired type."),
    ("css:", "The provided selector is empty."),
    ("t: ", "The provided selector is empty."),
]


@pytest.mark.parametrize("locator, complaint", INVALID)
def test_a_locator_the_browser_refuses_fails_at_once(lookup_page, locator, complaint):
    """A syntax error cannot go away: no wait sits out its time-out, and the one-line message
    says what is wrong with the locator."""
    page = lookup_page
    calls = {
        "find": (lambda: page.find(locator), "element_not_found"),
        "find_all": (lambda: page.find_all(locator), "element_not_found"),
        "wait_for": (lambda: page.wait_for(locator, timeout_ms=20000), "element_not_found"),
        "click": (lambda: page.click(locator, timeout_ms=20000), "element_not_found"),
        "text": (lambda: page.text(locator), "element_not_found"),
        "frame": (lambda: page.frame(locator, timeout_ms=20000), "element_not_found"),
        "below an element": (lambda: page.find("css:body").find(locator),
                             "javascript" if locator.startswith("xpath:") else "element_not_found"),
    }
    for name, (call, kind) in calls.items():
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            call()
        assert time.monotonic() - start < 5, name
        assert info.value.kind == kind, name
        message = str(info.value)
        assert message.endswith(complaint) and "\n" not in message, (name, message)
    assert page.find("#first").attr("id") == "first"  # the page is as it was


@pytest.mark.parametrize("deep, complaint", [
    (":is(" * 20000 + "#first" + ")" * 20000, "css selector nested more than 1000 levels deep"),
    ("#first" + ".item" * 30000, "css selector longer than 32768 characters outside its strings"),
    ("xpath://*[@id='first'][" + "1+" * 50000 + "1]", "xpath longer than 32768 characters outside its strings"),
])
def test_a_locator_nested_past_any_use_is_refused_and_the_page_lives(lookup_page, deep, complaint):
    """The renderer overflows its stack on a selector some 9000 levels deep or of some 25000
    simple selectors, or on an XPath chain of some 45000 operators, and the tab dies."""
    page = lookup_page
    calls = {
        "find_all": lambda: page.find_all(deep),
        "below an element": lambda: page.find("css:body").find_all(deep),
        "frame": lambda: page.frame(deep, timeout_ms=2000),
        "wait_for": lambda: page.wait_for(deep, timeout_ms=2000),
        "snapshot": lambda: page.snapshot().find_all(deep),
    }
    for name, call in calls.items():
        with pytest.raises(RuntimeError) as info:
            call()
        assert info.value.kind == "unsupported_locator", name
        assert str(info.value).endswith(complaint), name
    shallow = ":is(" * 30 + "#first" + ")" * 30
    assert [e.attr("id") for e in page.find_all(shallow)] == ["first"]
    assert page.find("#first").attr("id") == "first"


def test_find_all_gives_distinct_elements_in_document_order(lookup_page):
    items = lookup_page.find_all("div.item")
    assert [e.attr("id") for e in items] == ["first", "second"]
    assert items[0] is not items[1]
    assert lookup_page.find("#first") is not lookup_page.find("#first")
    by_xpath = lookup_page.find_all("xpath://*[@id='second' or @id='first']")
    assert [e.attr("id") for e in by_xpath] == ["first", "second"]


def test_wait_for_a_late_element(browser, fixture_server):
    page = browser.new_page()
    page.goto(fixture_server.url("/nav/lookup.html#late"))
    with pytest.raises(RuntimeError):
        page.find("#late")
    assert page.wait_for("#late", timeout_ms=10000).text() == "late"


def test_wait_for_times_out_with_the_last_failure(lookup_page):
    start = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        lookup_page.wait_for("#missing", timeout_ms=300)
    assert time.monotonic() - start >= 0.3
    assert info.value.kind == "timeout"
    assert str(info.value).startswith("timeout waiting for locator: wait for element timed out: #missing (")
    assert "no element matches selector #missing" in str(info.value)
    # A locator that does not parse fails at once.
    with pytest.raises(RuntimeError) as info:
        lookup_page.wait_for("role=", timeout_ms=10000)
    assert info.value.kind == "unsupported_locator"
    with pytest.raises(TypeError):
        lookup_page.wait_for("#first", timeout_ms=None)


def test_a_wait_whose_last_look_up_is_cut_at_its_deadline_tells_the_miss_before_it(browser, fixture_server):
    # The page misses the element, then spins: the attempt running at the deadline is cut, and
    # the time-out says what the page answered last.
    page = browser.new_page()
    try:
        spin = "<p>here</p><script>setTimeout(() => { const t = Date.now() + 3000; while (Date.now() < t); }, 200)</script>"
        page.goto(fixture_server.url("/body?ct=text/html&text=" + urllib.parse.quote(spin)))
        with pytest.raises(RuntimeError) as info:
            page.wait_for("#missing", timeout_ms=700)
        assert info.value.kind == "timeout"
        assert "no element matches selector #missing" in str(info.value), str(info.value)
    finally:
        page.close()


def test_reading_text_and_attributes(reading_page, fixture_server):
    p = reading_page
    assert p.find("#rel").attr("href") == fixture_server.url("/target?x=1")
    assert p.find("#js").attr("href") == "JavaScript:void(0)"
    assert p.find("#mail").attr("href") == "mailto:someone@example.com"
    assert p.find("#nohref").attr("href") is None
    assert p.find("#svglink").attr("href") == fixture_server.url("/target?x=2")
    assert p.find("#img").attr("src") == fixture_server.url("/nav/pixel.png")
    assert p.find("#nosrc").attr("src") is None
    # An element with no address property of its own (or one a form control shadows) gives the
    # attribute resolved, as its snapshot does.
    snapshot = p.snapshot()
    for locator, name, path in [("#divlink", "href", "/target?x=3"), ("#divlink", "src", "/nav/pixel.png"),
                                ("#named", "href", "/target?x=4")]:
        assert p.find(locator).attr(name) == fixture_server.url(path), (locator, name)
        assert snapshot.find(locator).attr(name) == fixture_server.url(path), (locator, name)
    # Nor do a form's controls named as the members that reads use.
    named = p.find("#named")
    assert (named.text().strip(), named.attr("innerText").strip(), named.attr("id")) == ("named", "named", "named")
    assert named.attr("html").startswith('<form id="named"') and named.attr("innerHTML").startswith("<input")
    box = p.find("#box")
    assert box.text() == "Box"                      # rendered text
    assert box.attr("text") == "Box"
    assert box.attr("innerText") == "Box hidden"    # all descendant text
    assert box.attr("InnerText") == "attribute"     # not special: the attribute of that name
    assert box.attr("data-x") == "y"
    assert box.attr("missing") is None
    assert box.attr("outerHTML").startswith('<div id="box"')
    assert box.attr("html") == box.attr("outerHTML")
    assert box.attr("innerHTML").startswith("Box <span")
    assert p.find("#empty").attr("innerText") == ""
    # Off-screen content that content-visibility:auto skips reads as it shows once scrolled to;
    # content-visibility:hidden keeps its text hidden.
    assert p.find("#far").text() == "far away" and p.find("css:#far b").text() == "away"
    assert p.find("#farlist").text() == "one\n\ntwo"
    assert p.find("#shut").text() == ""
    with pytest.raises(TypeError):
        box.attr(1)


def test_states_follow_hide_disable_and_remove(browser, fixture_server):
    page = browser.new_page()
    base = fixture_server.url("/nav/reading.html")
    page.goto(base)
    box, btn, plain = page.find("#box"), page.find("#btn"), page.find("#plain")
    assert box.is_displayed() and box.is_alive()
    assert btn.is_enabled() and plain.is_enabled()   # a div has no disabled property
    # A form's controls named hidden, disabled and isConnected do not stand for its own state.
    form = page.find("#named")
    assert form.is_displayed() and form.is_enabled() and form.is_alive()
    assert form.wait_until_hidden(100) is False
    form.click(timeout_ms=1000)

    page.goto(base + "#invisible")
    assert not box.is_displayed()
    page.goto(base + "#collapse")
    assert not box.is_displayed()
    page.goto(base + "#hide")
    assert not box.is_displayed()
    page.goto(base + "#disable")
    assert not btn.is_enabled()
    page.goto(base + "#remove")
    assert not box.is_alive()
    assert not form.is_alive() and not form.is_displayed() and form.wait_until_hidden(100) is True
    assert btn.is_alive()
    # After the document is replaced the old handles fail quietly as not alive.
    page.goto(fixture_server.url("/nav/lookup.html"))
    assert not btn.is_alive()


def test_element_class_traits(lookup_page):
    import inspect
    import quorvale_rs
    with pytest.raises(TypeError):
        Element()
    with pytest.raises(TypeError):
        class Sub(Element):  # noqa: F841
            pass
    e = lookup_page.find("#first")
    assert type(e).__name__ == "Element" and type(e).__module__ == "quorvale_rs"
    with pytest.raises(AttributeError):
        e.extra = 1
    assert list(inspect.signature(Element.attr).parameters) == ["self", "name"]
    wait = inspect.signature(quorvale_rs.Page.wait_for).parameters
    assert list(wait) == ["self", "locator", "timeout_ms"] and wait["timeout_ms"].default == 10000
    names = quorvale_rs.__all__
    assert names.index("Element") == names.index("Page") + 1


# The same locator on the live page, on its snapshot and on the markup fetched by a Session must
# find the same elements, in the same order; every element of the fixtures carries its data-k.
ORACLE = [
    # label=, in each form the README names, and with the text's blanks as the source has them
    ("label=Name", "name"),
    ("label=E-mail", "mail"),
    ("label=I agree", "agree"),  # the checkbox comes before its label
    ("label=Notes", "notes"),
    ("label=Ghost", ""),
    ("label=First\n  name", "first"),
    ("label=Country", "country"),  # the label's text holds the options' too
    ("label=Comment", "comment-box"),
    ("label=Go", "go"),
    ("label=Go now", "go"),
    ("label=Two ids", ""),  # a for with a blank names no id, not the ids on each side of it
    ("label=Padded", ""),
    # role=, implied by the tag and explicit; the input's type in any case
    ("role=checkbox", "agree cb cb-upper"),
    ("role=textbox", "name mail notes after-ghost query first comment-box txt-upper in-legend in-fs"),
    ("role=button", "go send save off aria"),
    ("role=button[name=Send]", "send"),
    ("role=button[name='Save']", "save"),
    ('role=button[name="Close"]', "aria"),
    ("role=textbox[name=Query]", "query"),
    ("role=textbox[name=Search here]", "query"),
    ("role=radio", "rd"),
    ("role=combobox", "country sel"),
    ("role=link", "link"),
    ("role=link[name=Tip]", "link"),
    ("placeholder=Search here", "query"),
    # states
    (":checked", "fr cb o2"),
    (":disabled", "off fs in-fs"),
    ("fieldset :disabled", "in-fs"),
    ("[type=checkbox]", "agree cb cb-upper"),
    # text=: blanks, entities, comments, quotes, case, script source
    ("text=Hello big world", "hello"),
    ("text=big", "big"),
    ("text=lots  of\nspace", "spaced"),
    ("text=non breaking", ""),
    ("text=non\u00a0breaking", "nbsp"),
    ("text=ab", "comment"),
    ("text=hidden", ""),
    ("text=Tom & Jerry <3", "entities"),
    ('text=He said "it\'s"', "quotes"),
    ("text=) or ( bracket ] [ back\\slash", "odd"),
    ("text=bell\x01ring", "bell"),  # a control character, which XML's XPath literals refuse
    ("text=case", "case-b"),
    ("text=script text", "script"),
    ("text=in svg", "fo-div"),
    ("text=template text", ""),
    # CSS and XPath over tables, lists, foreign content and templates
    ("table > tr", ""),
    ("tbody > tr:nth-child(2) > td:empty", "c22"),
    ("li:nth-child(odd)", "a a1 c"),
    ("ul ul > li + li", "a2"),
    ("li:has(> ul)", "a"),
    (":is(td, li):empty", "c22 c"),
    ("li:not(:has(*)):where(.x)", "b"),
    ("rect", "rect"),
    ("foreignObject div", "fo-div"),
    ("[viewbox]", "svg"),
    ("template p", ""),
    ("div.Upper[title=Big]", "upper"),
    (".upper", ""),
    ("xpath://table/tr", ""),
    ("xpath://tbody/tr[2]/td[last()]", "c22"),
    ("xpath:(//li)[2]", "a1"),
    ("xpath://li[ul]/following-sibling::li", "b c"),
    ("xpath://ul/li/text()", ""),
    ("xpath://label/@for", ""),
    ("xpath://*[local-name()='rect']", "rect"),
    ("xpath://template//p", ""),
    ("xpath:div", ""),  # the document node has no child div
    # values that are special in the query they go into
    ('@title=say "hi"', "dq"),
    ("@title=it's", "sq"),
    ("@title=both ' and \"", "both"),
    ("@title=back\\slash", "bs"),
    ("@title=line\nbreak", "nl"),
    ("@title=a]b[c", "brackets"),
    ("@title=x) or (y", "parens"),
    ("@title=naïve 中文", "uni"),
    ("@id=a.b#c:d e", "id-punct"),
    ("@id=1start", "id-digit"),
    ("@id=a[b]", "id-brackets"),
    ("@class=x]y", "class-odd"),
    ('testid=a\\"]', "tid"),
    ("@e12", "ref"),
    ("@title],[id=x", ""),  # one attribute of that odd name, not two selectors
    ("@v-on:click=go", "von"),
]

SCOPED_ORACLE = [  # (the element's locator, the locator below it, keys)
    ("[data-k=fields]", "label=I agree", "agree"),
    ("[data-k=fields]", "role=textbox", "name mail notes after-ghost query first comment-box"),
    ("[data-k=fields]", "xpath:./input", "mail agree after-ghost query"),
    ("[data-k=fields]", "xpath://input", "name mail agree after-ghost query first"),
    ("[data-k=texts]", "text=big", "big"),
    ("[data-k=ul]", "li:first-child", "a a1"),
    ("[data-k=ul]", ":scope > li", "a b c"),
    ("[data-k=ul]", "xpath:.", "ul"),
    ("[data-k=inner]", "xpath:..", "a"),
    ("[data-k=foreign]", "xpath:./*", "svg math template upper"),
    ("[data-k=attrs]", "@id=1start", "id-digit"),
]


def keys(elements):
    return " ".join(e.attr("data-k") or "?" for e in elements)


@pytest.fixture(scope="module")
def oracle_sides(browser, fixture_server):
    """The three sides of each fixture: the live page, its snapshot, the fetched markup."""
    import quorvale_rs

    def sides(path):
        page = browser.new_page()
        page.goto(fixture_server.url(path))
        return page, page.snapshot(), quorvale_rs.Session().get(fixture_server.url(path)).document

    return {"standards": sides("/nav/locators.html"), "quirks": sides("/nav/locators-quirks.html")}


def check_sides(sides, locator, expected):
    found = {name: keys(side.find_all(locator)) for name, side in zip(("live", "snapshot", "fetched"), sides)}
    assert found == dict.fromkeys(found, expected)
    for side in sides:
        if expected:
            assert side.find(locator).attr("data-k") == expected.split()[0]
        else:
            with pytest.raises(RuntimeError) as info:
                side.find(locator)
            assert info.value.kind == "element_not_found"


@pytest.mark.parametrize("locator, expected", ORACLE)
def test_live_and_offline_find_the_same_elements(oracle_sides, locator, expected):
    check_sides(oracle_sides["standards"], locator, expected)


@pytest.mark.parametrize("locator, expected", [(".upper", "up"), ("#up", "up"), ("p > table", "t")])
def test_quirks_mode_alike_live_and_offline(oracle_sides, locator, expected):
    check_sides(oracle_sides["quirks"], locator, expected)


@pytest.mark.parametrize("scope, locator, expected", SCOPED_ORACLE)
def test_live_and_offline_find_the_same_elements_below_one(oracle_sides, scope, locator, expected):
    check_sides([side.find(scope) for side in oracle_sides["standards"]], locator, expected)


@pytest.fixture(scope="module")
def shadow_twins(browser, fixture_server):
    """One markup twice: in a div of the page and in a shadow root."""
    page = browser.new_page()
    page.goto(fixture_server.url("/nav/locators-shadow.html"))
    return page.find("#light"), page.find("#host").shadow_root()


@pytest.mark.parametrize("locator", [
    "p", "li:nth-child(2)", "td", "xpath://p", "xpath://tbody/tr", "xpath:(//li)[last()]", "xpath:*",
    "text=two", "role=button", "role=checkbox", "label=Mail", "label=Name", '@title=a"b', "@id=x.y",
    "xpath://*[@id='x.y']/span",
])
def test_a_shadow_root_finds_what_the_same_markup_gives_in_the_page(shadow_twins, locator):
    light, root = shadow_twins
    expected = keys(light.find_all(locator))
    assert expected
    assert keys(root.find_all(locator)) == expected
    assert root.find(locator).attr("data-k") == expected.split()[0]
