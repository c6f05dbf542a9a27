"""Launches headless Chromium, shows what it sees (version, tabs), types into a field and clicks a button on a local
page and prints the page's reaction, screenshots the page and closes it again."""

import json
import os
import socket
import tempfile
import urllib.request
from typing import cast

import quorvale_rs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    print("quorvale_rs", quorvale_rs.version())
    port = free_port()
    browser = quorvale_rs.Browser.launch(
        headless=True,
        no_sandbox=os.geteuid() == 0,  # Chromium's sandbox refuses to run as root
        remote_debugging_port=port,
    )
    try:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

        def get(path):
            with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
                return json.loads(r.read())

        version = get("/json/version")
        print("browser:", version.get("Browser"), "protocol", version.get("Protocol-Version"))

        def print_tabs():
            tabs = [t for t in get("/json/list") if t.get("type") in ("page", "tab")]
            print(f"tabs ({len(tabs)}):")
            for tab in tabs:
                print(f"  {tab['id']}  {tab.get('title') or '-'}  {tab.get('url')}")

        # A page of our own: a local file, opened through its path.
        with tempfile.TemporaryDirectory() as tmp:
            local = os.path.join(tmp, "demo.html")
            with open(local, "w") as f:
                f.write(
                    "<!doctype html><title>quorvale demo</title><p id=\"greeting\">Hello from a local page.</p>"
                    "<input id=\"name\" placeholder=\"your name\"> <button id=\"press\">Press me</button>"
                    "<script>let n = 0; document.getElementById('press').addEventListener('click', e => {"
                    " n += 1; const who = document.getElementById('name').value || 'nobody';"
                    " document.getElementById('greeting').textContent ="
                    " `${who} pressed the button ${n} time(s), at (${e.clientX}, ${e.clientY}).`; });</script>")
            # A headless start opens no tab: the list shows the one opened here.
            page = browser.new_page()
            page.goto(local)
            print_tabs()
            print("page:", page.url(), "-", repr(page.title()))
            print("element #greeting says:", repr(page.find("#greeting").text()))
            page.input("#name", "the demo")  # waits for the field, then types into it
            page.click("#press")  # waits until the button is ready, then a real mouse click
            print("after typing into #name and clicking #press:", repr(page.text("#greeting")))
            try:
                page.click("#absent", timeout_ms=300)
            except RuntimeError as e:  # a shortcut says what it was doing when it failed
                err = cast("quorvale_rs.ErrorAttributes", e)
                print("clicking #absent:", err.kind, err.operation, err.locator, err.element_state)
            shot = os.path.join(tempfile.gettempdir(), "quorvale-demo.png")
            page.save_screenshot(shot)
            print("screenshot saved:", shot, f"({os.path.getsize(shot)} bytes)")
            page.close()
            print("page closed")
    finally:
        browser.close()
    print("closed")


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        print(f"error ({getattr(e, 'kind', '?')}): {e}")
        raise SystemExit(1)
