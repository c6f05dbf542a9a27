"""The README's example runs as written, against a fixture page in place of its local server."""

import contextlib
import gc
import io
import os
import re

import pytest

import quorvale_rs
from conftest import launch_browser, live_threads

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def taste_block():
    section = readme().split("## A taste", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def locator_examples():
    """Every example of the README's locator table, in order."""
    section = readme().split("## Locators", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ") and "`" in line.split("|")[2]]
    return [ex for row in rows for ex in re.findall(r"`([^`]+)`", row.split("|")[2])]


def test_the_taste_example_runs(server):
    code = taste_block()
    assert 'URL = "http://127.0.0.1:8000/"' in code
    code = code.replace('"http://127.0.0.1:8000/"', repr(server.url("/taste.html")))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {"__name__": "readme"})
    assert out.getvalue().splitlines() == [
        "A taste Local page",
        server.url("/hello.html"),
        server.url("/pages/first.html"),
        "Hello, reader",
        "2 links",
        "element_not_found",
        "timeout click #missing 500",
        "200 Local page",
    ]


# What each example of the README finds on pages/locators.html, by id.
LOCATOR_TARGETS = {
    "div.note > p": "css", "css:#name": "name", "tag:h1": "tag", "t:h1": "tag", "xpath://a[@href]": "xpath",
    "text=Greet": "text", 'role=button[name="Greet"]': "text", "placeholder=your name": "name",
    "testid=save": "text", "label=Name": "label", "@name=q": "attr", "@id=name": "name", "@class=note": "note",
    "@e12": "ref",
}


def test_every_locator_form_of_the_readme_finds_its_element(browser, server):
    assert locator_examples() == list(LOCATOR_TARGETS)
    page = browser.new_page()
    page.goto(server.url("/pages/locators.html"))
    doc = page.snapshot()
    for example, target in LOCATOR_TARGETS.items():
        assert page.find(example).attr("id") == target, example
        assert doc.find(example).attr("id") == target, example  # offline too
    page.close()


def test_a_browser_adds_the_threads_the_readme_counts_and_close_ends_them(tmp_path, server):
    section = readme().split("## Threads", 1)[1]
    word = re.search(r"a browser adds (\w+) threads", section).group(1)
    counted = {"three": 3, "four": 4, "five": 5, "six": 6}[word]

    threads = live_threads
    launch_browser(tmp_path).close()
    gc.collect()
    before = threads()
    browser = launch_browser(tmp_path)
    page = browser.new_page(server.url("/hello.html"))
    page.url()
    assert threads() - before == counted
    browser.close()
    assert threads() == before  # the page is still held
    del page, browser


def error_table():
    """{kind: the row's text} of the README's table of error kinds."""
    section = readme().split("## Errors", 1)[1].split("\n## ", 1)[0]
    rows = [line.split("|") for line in section.splitlines() if line.startswith("| `")]
    return {row[1].strip().strip("`"): row[2].strip() for row in rows}


def test_each_kind_of_the_readme_table_is_raised_by_its_first_example(browser, server):
    page = browser.new_page()
    blank = browser.new_page()
    try:
        page.goto(server.url("/readme/errors.html"))
        twin, doomed = page.find(".twin"), page.find_all("#doomed")[0]
        page.remove_element("#doomed")
        page.click("#split")
        examples = {
            "browser_launch": lambda: quorvale_rs.Browser.connect("127.0.0.1:1"),
            "browser_operation": lambda: page.activate_tab("no-such-tab"),
            "page_operation": lambda: page.find("#field").press_key("NoSuchKey"),
            "element_not_found": lambda: page.find("#nowhere"),
            "element_detached": lambda: doomed.click(100),
            "element_ambiguous": lambda: twin.click(100),
            "unsupported_locator": lambda: page.find("text="),
            "unsupported_operation": blank.clipboard_read_text,
            "invalid_input": lambda: page.set_zoom_factor(9),
            "javascript": lambda: blank.set_local_storage("k", "v"),
            "http": lambda: page.download("no address"),
            "io": lambda: page.save_screenshot("/nonexistent/dir/shot.png"),
            "timeout": lambda: page.wait_for("#nowhere", 100),
        }
        table = error_table()
        # serialization has no example that a page can bring about.
        assert sorted(table) == sorted(list(examples) + ["serialization"])
        for kind, call in examples.items():
            with pytest.raises(RuntimeError) as err:
                call()
            assert err.value.kind == kind, f"{kind}: {err.value}"
    finally:
        blank.close()
        page.close()
