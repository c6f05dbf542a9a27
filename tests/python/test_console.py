"""What the page's console costs it: the module reads no console messages, so it keeps none of
their arguments, nor the values of uncaught exceptions, alive in the page."""

import pytest

from conftest import BROWSER_ARGS, wait_until


@pytest.mark.parametrize("what", ["logged", "thrown"])
def test_objects_the_console_saw_are_let_go(tmp_path, server, what):
    from quorvale_rs import Browser

    browser = Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path),
                             args=BROWSER_ARGS + ["--js-flags=--expose-gc"])
    try:
        page = browser.new_page()
        page.goto(server.url("/console/objects.html"))
        count = int(page.text("#count"))

        def held():
            text = page.text("#" + what)
            return int(text) if text and text.isdigit() else count

        # The browser keeps some recent messages of its own; the rest must go.
        assert wait_until(lambda: held() < count), f"all {count} {what} objects are still held"
    finally:
        browser.close()
