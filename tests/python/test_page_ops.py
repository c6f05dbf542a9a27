"""Page operations from Python: scrolling, zoom, storage, clipboard, the focused element,
cookies, downloads and screenshots, against a headless Chromium and the fixture server."""

import json
import math
import os
import resource
import stat
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

import pytest

from quorvale_rs import Browser, Element, Page, diff_screenshot

from conftest import BROWSER_ARGS, wait_until

INSECURE_HOST = "qv-insecure.test"
COOKIE_DOMAIN = "qv-cookies.test"  # it and its sub-domains resolve to 127.0.0.1
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data):
    assert data.startswith(PNG_SIGNATURE)
    return struct.unpack(">II", data[16:24])


def rgba_png(width, height, row):
    """An RGBA PNG whose line y holds the bytes row(y)."""
    raw = b"".join(b"\x00" + row(y) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")


def different_pixels(expected, actual):
    return json.loads(diff_screenshot(expected, actual))["different_pixels"]


@pytest.fixture(scope="module")
def ops_browser(tmp_path_factory):
    root = tmp_path_factory.mktemp("ops")
    downloads = root / "downloads"
    downloads.mkdir()
    # headless Chromium refuses the clipboard unless the profile allows it for the origin
    clipboard = {"profile": {"content_settings": {"exceptions": {"clipboard": {
        "http://127.0.0.1:*,*": {"setting": 1}}}}}}
    b = Browser.launch(headless=True, no_sandbox=True, tmp_path=str(root), download_path=str(downloads),
                       ignore_https_errors=True, prefs=clipboard,
                       args=BROWSER_ARGS + [f"--host-resolver-rules=MAP {INSECURE_HOST} 127.0.0.1, "
                                           f"MAP {COOKIE_DOMAIN} 127.0.0.1, MAP *.{COOKIE_DOMAIN} 127.0.0.1"])
    yield b, downloads
    b.close()


@pytest.fixture
def page(ops_browser):
    p = ops_browser[0].new_page()
    yield p
    p.close()


def test_scrolling_moves_the_document(page, server):
    page.goto(server.url("/ops/scroll_title.html"))
    steps = [
        (lambda: page.scroll_down(500), "0,500"),
        (lambda: page.scroll_up(200), "0,300"),
        (lambda: page.scroll_right(70.0), "70,300"),
        (lambda: page.scroll_left(30), "40,300"),
        (lambda: page.scroll_to_location(40, 1000), "40,1000"),
        (lambda: page.scroll_to_top(), "40,0"),
    ]
    for step, want in steps:
        assert step() is None
        assert wait_until(lambda: page.title() == want), (want, page.title())
    page.scroll_to_bottom()
    assert wait_until(lambda: page.title().split(",")[1] not in ("0", "1000"))
    with pytest.raises(RuntimeError) as err:
        page.scroll_down(math.inf)
    assert err.value.kind == "invalid_input"
    with pytest.raises(TypeError):
        page.scroll_up("10")


BANDS = ('<style>html { scrollbar-width: none } body { margin: 0 }</style>'
         '<div style="height: 3000px; background: #f00"></div><div style="height: 3000px; background: #00f"></div>')


def test_scrolling_in_a_browser_that_runs_no_page_scripts(tmp_path, server):
    # No frame callback or timer of the page runs there: a scroll that waited for one would
    # run into the script time-out instead of returning.
    b = Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path), args=BROWSER_ARGS, no_js=True,
                       script_timeout_secs=5)
    try:
        page = b.new_page()
        page.goto(server.url("/body?" + urllib.parse.urlencode({"ct": "text/html", "text": BANDS})))
        width, height = png_size(page.screenshot())
        red, blue = rgba_png(width, height, lambda y: b"\xff\x00\x00\xff" * width), \
            rgba_png(width, height, lambda y: b"\x00\x00\xff\xff" * width)
        for scroll, shows in ((lambda: page.scroll_down(3000), blue),
                              (lambda: page.scroll_up(2500), red),
                              (lambda: page.scroll_to_location(0, 3500), blue),
                              (page.scroll_to_top, red),
                              (page.scroll_to_bottom, blue)):
            start = time.monotonic()
            scroll()
            assert time.monotonic() - start < 4
            assert different_pixels(shows, page.screenshot()) == 0
    finally:
        b.close()


def test_zoom_round_trip_and_refused_factors(page, server):
    page.goto(server.url("/ops/zoom.html"))
    page.set_zoom_factor(1.5)
    assert page.zoom_factor() == 1.5
    page.set_zoom_factor(2)
    assert page.zoom_factor() == 2.0
    page.reset_zoom_factor()
    assert '<html style="zoom: 0.8;">' in page.html()
    assert isinstance(page.zoom_factor(), float)
    for bad in (0, -1, math.nan, math.inf):
        with pytest.raises(RuntimeError) as err:
            page.set_zoom_factor(bad)
        assert err.value.kind == "invalid_input"
        assert "zoom factor must be a positive finite number: " in str(err.value)
    assert "data-quorvale-zoom" not in page.html()


def test_zoom_is_in_force_when_the_call_returns(page, server):
    # The page's style sheet marks its zoom important and animates every change of it.
    page.goto(server.url("/ops/zoom_styled.html"))
    page.set_zoom_factor(2)
    assert page.zoom_factor() == 2.0
    page.click("#b", timeout_ms=2000)  # measured where it is drawn now, not mid-animation
    page.reset_zoom_factor()
    page.click("#b", timeout_ms=2000)
    assert page.title() == "clicked 2"

    page.goto("javascript:void(document.documentElement.remove())")
    with pytest.raises(RuntimeError) as err:
        page.set_zoom_factor(2)
    assert err.value.kind == "page_operation"
    assert str(err.value).endswith("zoom factor 2 did not take effect: the page's zoom reads null")


def test_storage_survives_a_reload_and_none_removes(page, server):
    page.goto(server.url("/ops/storage.html"))
    value = "q'\"\\\n<b>"
    page.set_local_storage("k", value)
    page.set_session_storage(item="k", value=value)
    page.set_local_storage("gone", "x")
    page.set_local_storage("gone", None)
    page.refresh()
    assert wait_until(lambda: page.title().startswith("["))
    assert json.loads(page.title()) == [value, value, None]
    with pytest.raises(TypeError):
        page.set_local_storage("k")


def test_clipboard_needs_a_secure_context(page, server):
    page.goto(f"http://{INSECURE_HOST}:{server.port}/ops/plain.html")
    for call, name in ((page.clipboard_read_text, "clipboard_read_text"),
                       (lambda: page.clipboard_write_text("x"), "clipboard_write_text")):
        with pytest.raises(RuntimeError) as err:
            call()
        assert err.value.kind == "unsupported_operation"
        assert str(err.value).endswith(f"{name}() requires a secure-context page with navigator.clipboard")
    page.goto(server.url("/ops/plain.html"))
    try:
        page.clipboard_write_text("copied")
        assert isinstance(page.clipboard_read_text(), str)
    except RuntimeError as e:  # the page has no clipboard permission
        assert e.kind == "javascript"


@pytest.mark.parametrize("text", ["a\U0001F600b", "line\nnext\r\nlast\n", "", "q'\"\\\u2028\t", "e\u0301 \u00e9"])
def test_clipboard_round_trip(page, server, text):
    page.goto(server.url("/ops/plain.html"))
    page.clipboard_write_text(text)
    assert page.clipboard_read_text() == text


def test_clipboard_of_a_page_without_the_focus(page, server, ops_browser):
    page.goto(server.url("/ops/plain.html"))
    front = ops_browser[0].new_page(server.url("/ops/plain.html"))
    try:
        for call in (lambda: page.clipboard_write_text("x"), page.clipboard_read_text):
            with pytest.raises(RuntimeError, match="Document is not focused") as err:
                call()
            assert err.value.kind == "javascript"
        page.activate()
        page.clipboard_write_text("back")
        assert page.clipboard_read_text() == "back"
    finally:
        front.close()


@pytest.mark.parametrize("by", ["activate", "activate_tab"])
def test_activating_returns_once_the_page_has_the_focus(page, server, ops_browser, by):
    # The clipboard refuses a document without the focus: right after the call it must work.
    # The browser's answer comes before the focus only now and then, hence the many turns.
    page.goto(server.url("/ops/plain.html"))
    page_id = page.tab_ids()[0]  # the newest tab
    other = ops_browser[0].new_page(server.url("/ops/plain.html"))
    other_id = page.tab_ids()[0]
    try:
        for i in range(100):
            front, front_id = ((page, page_id), (other, other_id))[i % 2]
            if by == "activate":
                front.activate()
            else:
                page.activate_tab(front_id)
            front.clipboard_write_text(f"turn {i}")
    finally:
        other.close()


def test_active_element(page, server):
    page.goto(server.url("/ops/focus.html"))
    # The browser runs autofocus in a rendering step after the load event.
    wait_until(lambda: page.active_element().attr("id") == "focused")
    active = page.active_element()
    assert isinstance(active, Element)
    assert active.attr("id") == "focused"
    assert "data-quorvale-page-marker" not in page.html()


def test_cookies(page, server):
    page.goto(server.url("/app/page.html"))
    page.clear_cookies()
    assert page.cookie_header() is None
    page.set_cookie("  padded ", "1")
    page.set_cookie("bydomain", "2", url=None, domain="127.0.0.1", path="/")
    assert sorted(page.cookie_header().split("; ")) == ["bydomain=2", "padded=1"]
    # Without url or domain the deletion keeps to the page's own address.
    page.set_cookie("padded", "elsewhere", url=server.other_url("/"))
    page.remove_cookie("padded")
    assert page.cookie_header() == "bydomain=2"
    page.goto(server.other_url("/app/page.html"))
    assert page.cookie_header() == "padded=elsewhere"
    page.clear_cookies()
    assert page.cookie_header() is None


def test_cookie_header_is_what_the_browser_sends(page, server):
    """Same-named cookies of several paths, a nameless one and values with '=', spaces and
    quotes: cookie_header() gives the pairs the browser puts in its Cookie header, the longest
    paths first (the browser's list does not tell the order of those of one path length)."""
    page.goto(server.url("/echo"))
    page.clear_cookies()
    for name, value, path in (("a", "1", "/"), ("", "bare", "/"), ("b", 'x="y z"', "/echo"),
                              ("a", "2", "/echo/sub"), ("c", "3", "/"), ("a", "3", "/echo")):
        page.set_cookie(name, value, path=path)
    page.goto(server.url("/echo/sub/x"))
    sent = [v for k, v in json.loads(page.text("css:body"))["headers"] if k.lower() == "cookie"]
    header = page.cookie_header().split("; ")
    assert len(sent) == 1 and sorted(sent[0].split("; ")) == sorted(header)
    for pairs in (header, sent[0].split("; ")):
        assert pairs[0] == "a=2" and set(pairs[1:3]) == {'b=x="y z"', "a=3"}
    assert [p for p in header if p.startswith("a=")] == ["a=2", "a=3", "a=1"]
    page.clear_cookies()


def test_remove_cookie_reaches_domain_cookies(page, server):
    """A cookie set with a Domain (stored as ".qv-cookies.test") is one of the page's cookies,
    and remove_cookie by the page's address or by that domain deletes it, whatever its path."""
    here = f"http://www.{COOKIE_DOMAIN}:{server.port}/echo"
    set_cookies = urllib.parse.urlencode([("c", f"wide=1; Domain={COOKIE_DOMAIN}; Path=/"),
                                          ("c", f"deep=2; Domain={COOKIE_DOMAIN}; Path=/echo")])
    for remove in ({}, {"url": here}, {"url": f"http://{COOKIE_DOMAIN}:{server.port}/"},
                   {"domain": COOKIE_DOMAIN}, {"domain": "." + COOKIE_DOMAIN}):
        page.clear_cookies()
        page.goto(f"http://www.{COOKIE_DOMAIN}:{server.port}/set-cookie?{set_cookies}")
        page.goto(here)
        assert set(page.cookie_header().split("; ")) == {"wide=1", "deep=2"}, remove
        page.remove_cookie("wide", **remove)
        page.remove_cookie("deep", **remove)
        assert page.cookie_header() is None, remove
        page.goto(here)
        assert not [v for k, v in json.loads(page.text("css:body"))["headers"] if k.lower() == "cookie"], remove
    # a domain the cookie does not carry leaves it
    page.goto(f"http://www.{COOKIE_DOMAIN}:{server.port}/set-cookie?{set_cookies}")
    page.remove_cookie("wide", domain="www." + COOKIE_DOMAIN)
    page.goto(here)
    assert set(page.cookie_header().split("; ")) == {"wide=1", "deep=2"}
    page.clear_cookies()


def test_remove_cookie_reaches_partitioned_cookies(page, server):
    """A partitioned cookie (kept for the site it was set under) is one of the page's cookies,
    and remove_cookie deletes it as it does the others, whatever its path; a path given keeps
    the ones of other paths."""
    here = server.https_url("/echo/x")
    set_cookies = urllib.parse.urlencode([("c", "part=1; Secure; SameSite=None; Partitioned; Path=/"),
                                          ("c", "part=2; Secure; SameSite=None; Partitioned; Path=/echo")])
    for remove, left in (({}, None), ({"url": server.https_url("/")}, None), ({"domain": "127.0.0.1"}, None),
                         ({"path": "/echo"}, "part=1")):
        page.clear_cookies()
        page.goto(server.https_url("/set-cookie?" + set_cookies))
        page.goto(here)
        assert sorted(page.cookie_header().split("; ")) == ["part=1", "part=2"], remove
        page.remove_cookie("part", **remove)
        assert page.cookie_header() == left, remove
        page.goto(here)
        sent = [v for k, v in json.loads(page.text("css:body"))["headers"] if k.lower() == "cookie"]
        assert sent == ([left] if left else []), remove
    page.clear_cookies()


def test_downloads_carry_the_page_cookies_and_user_agent(page, server, ops_browser, tmp_path):
    page.goto(server.url("/set-cookie?c=sid%3D7%3B%20Path%3D%2F"))
    page.goto(server.url("/app/page.html"))
    saved = page.download(server.url("/files/echo"))
    assert os.path.dirname(saved) == str(ops_browser[1])
    echo = json.load(open(saved))
    assert echo["cookie"] == "sid=7"
    assert "HeadlessChrome" in echo["user_agent"]

    target = tmp_path / "sub" / "copy.json"
    assert page.download_to(server.url("/files/echo"), str(target)) == str(target)
    assert json.load(open(target))["cookie"] == "sid=7"
    assert "not a directory" in type(page).download_to.__doc__
    page.clear_cookies()


def test_download_redirects_carry_the_cookies_of_each_hop(page, server, tmp_path):
    """A redirected download sends on every hop the cookies the browser would send there:
    those of a deeper path and those of another host, not only those of the first address."""
    set_cookies = urllib.parse.urlencode([("c", "top=1; Path=/"), ("c", "deep=2; Path=/files")])
    page.goto(server.url("/set-cookie?" + set_cookies))
    elsewhere = server.other_url("/files/echo")
    page.set_cookie("there", "3", url=server.other_url("/"))
    page.goto(server.url("/app/page.html"))
    for to, cookies in (("/files/echo", {"top=1", "deep=2"}), (elsewhere, {"there=3"})):
        saved = page.download_to(server.url("/redirect/302?" + urllib.parse.urlencode({"to": to})),
                                 str(tmp_path / "echo.json"))
        assert set(json.load(open(saved))["cookie"].split("; ")) == cookies
    page.clear_cookies()


def test_download_to_an_existing_file_or_symlink(page, server, tmp_path):
    """An existing file is replaced as a write to it would be: its permission bits stay, and a
    symlink is written through to the file it names (which a dangling one creates)."""
    url = server.url("/download?text=new")
    private = tmp_path / "private.txt"
    private.write_text("old")
    private.chmod(0o600)
    data = tmp_path / "data"
    data.mkdir()
    (data / "real.txt").write_text("old")
    link = tmp_path / "link.txt"
    link.symlink_to(os.path.join("data", "real.txt"))
    dangling = tmp_path / "dangling.txt"
    dangling.symlink_to(data / "new.txt")
    for target in (private, link, dangling):
        assert page.download_to(url, str(target)) == str(target)
        assert target.read_text() == "new"
    assert stat.S_IMODE(private.stat().st_mode) == 0o600
    assert link.is_symlink() and dangling.is_symlink()
    assert sorted(os.listdir(data)) == ["new.txt", "real.txt"]  # no part file left behind

    loop = tmp_path / "loop"
    loop.symlink_to(loop)
    with pytest.raises(RuntimeError) as err:
        page.download_to(url, str(loop))
    assert err.value.kind == "io"
    assert loop.is_symlink()


def test_browser_downloads_land_in_the_download_path(page, server, ops_browser):
    """What the browser downloads itself (a click on a link) is moved into download_path under
    its suggested name, made safe as a Page.download name is; a second one of a name is
    renamed (the default file-exists mode)."""
    downloads = ops_browser[1]
    cases = [
        ("clicked.txt", "one"),
        ("clicked.txt", "two"),
        ("../../escaped.txt", "three"),
        ("n" * 5000 + ".txt", "four"),
    ]
    before = set(os.listdir(downloads))
    for name, text in cases:
        href = "/download?" + urllib.parse.urlencode({"cd": f'attachment; filename="{name}"', "text": text})
        page.goto(server.url("/ops/download_link.html?" + urllib.parse.urlencode({"href": href})))
        page.click("#a")
        assert wait_until(lambda: text in [open(downloads / n).read() for n in set(os.listdir(downloads)) - before])
    saved = {open(downloads / n).read(): n for n in set(os.listdir(downloads)) - before}
    assert saved["one"] == "clicked.txt"
    assert saved["two"] == "clicked (1).txt"
    assert "/" not in saved["three"] and "escaped.txt" in saved["three"]
    assert len(saved["four"].encode()) <= 255 and saved["four"].startswith("nnnn")
    for up in (downloads.parent, downloads.parent.parent):
        assert not any("escaped" in n for n in os.listdir(up))



def test_a_browser_download_that_cannot_be_moved_makes_close_raise(server, tmp_path):
    """The browser's own copy goes with its temporary directory: a completed download whose move
    into download_path failed is named by close(), not dropped in silence."""
    downloads = tmp_path / "downloads"
    b = Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path), download_path=str(downloads),
                       args=BROWSER_ARGS)
    try:
        downloads.rmdir()
        downloads.write_text("in the way")
        page = b.new_page()
        href = "/download?" + urllib.parse.urlencode({"cd": 'attachment; filename="kept.txt"', "text": "precious"})
        page.goto(server.url("/ops/download_link.html?" + urllib.parse.urlencode({"href": href})))
        [browser_dir] = [d for d in tmp_path.iterdir() if d.name.startswith("quorvale-downloads-")]
        page.click("#a")

        def complete():  # the browser renames its part file once the body is whole
            return any(f.suffix != ".crdownload" and f.read_text() == "precious" for f in browser_dir.iterdir())

        assert wait_until(complete)
    finally:
        with pytest.raises(RuntimeError) as err:
            b.close()
    assert err.value.kind == "io"
    assert str(err.value).startswith(f"io error: download kept.txt was not saved into {downloads}: ")
    assert downloads.read_text() == "in the way"


MEASURE_DOWNLOAD = r"""
import json, sys
from quorvale_rs import Browser
url, root, args = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
browser = Browser.launch(headless=True, no_sandbox=True, tmp_path=root, download_path=root, args=args)
page = browser.new_page()

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
except OSError:
    pass
start = status("VmRSS")
saved = page.download(url)
peak = status("VmHWM")
browser.close()
print(json.dumps({"saved": saved, "start_kb": start, "peak_kb": peak}))
"""


def test_page_download_streams_into_the_file(server, tmp_path):
    size = 300_000_000
    run = subprocess.run([sys.executable, "-c", MEASURE_DOWNLOAD, server.url(f"/stream/{size}"), str(tmp_path),
                          json.dumps(BROWSER_ARGS)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    got = json.loads(run.stdout.splitlines()[-1])
    try:
        assert os.path.getsize(got["saved"]) == size
        assert got["peak_kb"] - got["start_kb"] < 100 * 1024
    finally:
        os.remove(got["saved"])


def test_download_names_that_cannot_be_used_as_they_are(page, server, ops_browser, tmp_path):
    long_name = "m" * 5000 + ".txt"
    saved = page.download(server.url("/download?" + urllib.parse.urlencode(
        {"cd": f'attachment; filename="{long_name}"', "text": "long"})))
    assert os.path.dirname(saved) == str(ops_browser[1])
    assert os.path.basename(saved) == "m" * 251 + ".txt"
    assert open(saved).read() == "long"
    # Where the name comes from: filename* as it is written, else the address's last segment.
    for query, name in [({"cd": "attachment; filename*=UTF-8''%C3%A9t%C3%A9.txt"}, "%C3%A9t%C3%A9.txt"),
                        ({"cd": 'attachment; filename="a/b.txt"'}, "a_b.txt"),
                        ({"cd": "inline"}, "download")]:
        saved = page.download(server.url("/download?" + urllib.parse.urlencode(dict(query, text="n"))))
        assert os.path.basename(saved) == name, query
        os.remove(saved)
    assert "percent escapes kept" in " ".join(Page.download.__doc__.split())
    # A directory address names it by its last non-empty segment, of the address redirected to.
    saved = page.download(server.url("/redirect/302?to=/api/"))
    assert os.path.basename(saved) == "api"
    os.remove(saved)

    target = str(tmp_path / "t") + os.sep
    with pytest.raises(RuntimeError) as err:
        page.download_to(server.url("/download?text=x"), target)
    assert err.value.kind == "io"
    assert str(err.value) == f"io error: session download path {target} names a directory; give a file name"
    assert list(tmp_path.iterdir()) == []


def test_screenshots(page, server, tmp_path):
    page.goto(server.url("/ops/shots.html"))
    viewport = page.screenshot()
    assert isinstance(viewport, bytes)
    width, height = png_size(viewport)
    full = page.screenshot(full_page=True)
    assert png_size(full)[1] == 3000
    assert png_size(page.screenshot()) == (width, height)

    target = tmp_path / "shot.png"
    target.write_bytes(b"old")
    assert page.save_screenshot(str(target)) is None
    assert png_size(target.read_bytes()) == (width, height)
    with pytest.raises(RuntimeError) as err:
        page.save_screenshot(str(tmp_path / "missing" / "x.png"), full_page=True)
    assert err.value.kind == "io"
    assert str(err.value) == f"io error: failed to write screenshot file {tmp_path / 'missing' / 'x.png'}: No such file or directory"


def test_a_screenshot_that_cannot_be_written_whole_leaves_the_path_as_it_was(page, server, tmp_path):
    # A full disk once left the image cut short under the name, an existing file emptied.
    page.goto(server.url("/ops/shots.html"))
    old = tmp_path / "old.png"
    old.write_bytes(b"old")
    os.chmod(old, 0o600)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))  # writes beyond fail with EFBIG
    try:
        for target in (old, tmp_path / "new.png"):
            with pytest.raises(RuntimeError) as err:
                page.save_screenshot(str(target), full_page=True)
            assert err.value.kind == "io" and str(err.value).endswith(": File too large"), str(err.value)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert sorted(os.listdir(tmp_path)) == ["old.png"]
    assert old.read_bytes() == b"old"
    # Written whole, a file keeps its mode and a symlink the file it names.
    page.save_screenshot(str(old))
    assert png_size(old.read_bytes()) and stat.S_IMODE(os.stat(old).st_mode) == 0o600
    os.symlink("old.png", tmp_path / "link.png")
    page.save_screenshot(str(tmp_path / "link.png"), full_page=True)
    assert os.readlink(tmp_path / "link.png") == "old.png" and png_size(old.read_bytes())[1] == 3000
    assert sorted(os.listdir(tmp_path)) == ["link.png", "old.png"]


RED, GREEN, BLUE, WHITE = b"\xff\x00\x00\xff", b"\x00\xff\x00\xff", b"\x00\x00\xff\xff", b"\xff\xff\xff\xff"


def expect_full_page_as_laid_out(page, server, hero, header="fixed", body="", zoom=None, device_scale=1, scroll_x=0):
    """A page scrolled down (and across), whose first section is sized in viewport units under a
    header that stays in view: the full-page image shows the page as its viewport lays it out,
    from the top (the header once, at the top), and the page is left as it was."""
    page.goto(server.url("/ops/viewport_units.html?" + urllib.parse.urlencode(
        {"hero": hero, "header": header, "body": body})))
    if zoom:
        page.set_zoom_factor(zoom)
    page.scroll_to_location(scroll_x, 300)
    before = page.screenshot()
    viewport_height = png_size(before)[1] // device_scale  # a viewport capture is in device pixels
    full = page.screenshot(full_page=True)
    width, height = png_size(full)
    z = zoom or 1
    header_end = round(40 * z)
    hero_end = (header_end if header == "sticky" else 0) + round(viewport_height * z)
    assert height == hero_end + round(600 * z)

    def row(y):
        fill = RED if y < hero_end else BLUE
        if y < header_end:
            return GREEN * round(100 * z) + (WHITE if header == "sticky" else fill) * (width - round(100 * z))
        return fill * width

    mismatch = different_pixels(rgba_png(width, height, row), full)
    assert mismatch == 0
    # still scrolled where it was, its scroll bars drawn
    assert page.screenshot() == before
    return width


@pytest.mark.parametrize("hero, header", [
    ("height:100vh", "fixed"),
    ("min-height:100vh", "fixed"),
    ("height:100dvh", "sticky"),
    ("height:100svh", "fixed"),
])
def test_a_full_page_capture_keeps_the_layout_of_the_viewport(page, server, hero, header):
    expect_full_page_as_laid_out(page, server, hero, header)


def test_a_full_page_capture_of_a_wide_or_zoomed_page(page, server):
    assert expect_full_page_as_laid_out(page, server, "height:100vh", body="min-width:2500px", scroll_x=100) == 2500
    expect_full_page_as_laid_out(page, server, "height:100vh", zoom=2.0)


def test_a_full_page_capture_at_device_scale_factor_2_has_the_page_size_in_css_pixels(server, tmp_path):
    b = Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path),
                       args=BROWSER_ARGS + ["--force-device-scale-factor=2"])
    try:
        page = b.new_page()
        expect_full_page_as_laid_out(page, server, "height:100vh", device_scale=2)
    finally:
        b.close()


def test_a_full_page_capture_scrolls_the_page_through_first(page, server):
    # what loads as it comes into view is drawn
    page.goto(server.url("/ops/lazy.html"))
    full = page.screenshot(full_page=True)
    width, height = png_size(full)
    assert height == 5400
    mismatch = different_pixels(rgba_png(width, height, lambda y: WHITE * width if y < 5000
                                          else GREEN * 200 + WHITE * (width - 200)), full)
    assert mismatch == 0
    # a page whose scripts took away what the scrolling uses is captured all the same, and
    # at once rather than after the scrolling's own limit of some seconds
    page.goto(server.url("/ops/no_frames.html"))
    start = time.monotonic()
    assert png_size(page.screenshot(full_page=True))[1] == 3000
    assert time.monotonic() - start < 3.5  # the scrolling's limit is 4 s


# What loads only as it comes into view, far down: the page is scrolled through for it (its
# scroll events show it), and only for it.
@pytest.mark.parametrize("query, scrolls", [
    ("", False),
    ("what=eager", False),  # an image that loads wherever it is
    ("what=eager&loaded", False),  # and a lazy one in view, loaded already
    ("what=img", True),
    ("what=img&loaded", True),
    ("what=shadow", True),
    ("what=frame", True),
])
def test_a_full_page_capture_scrolls_through_a_page_only_for_what_loads_in_view(page, server, query, scrolls):
    page.goto(server.url("/ops/below.html?" + query))
    if "loaded" in query:
        page.wait_for("#loaded", 5000)
    full = page.screenshot(full_page=True)
    width, height = png_size(full)
    assert height == 10400

    def row(y):
        line = bytearray(WHITE * width)
        if "what" in query and 10000 <= y < 10200:
            line[:200 * 4] = GREEN * 200
        if "loaded" in query and y < 10:
            line[300 * 4:310 * 4] = GREEN * 10
        return bytes(line)

    assert different_pixels(rgba_png(width, height, row), full) == 0
    assert (page.title() != "0 scrolls") == scrolls, page.title()


@pytest.mark.parametrize("query", [
    "w=30000&h=30000",  # from the start
    "w=1000&h=3000&grow=600000",  # once scrolled
])
def test_a_full_page_capture_too_large_to_draw_fails_and_leaves_the_browser(page, server, tmp_path, query):
    # a bitmap of some 2 GiB takes the whole browser down as it is drawn
    page.goto(server.url("/ops/huge.html?" + query))
    page.scroll_to_location(0, 300)
    before = page.screenshot()
    too_large = r"pixels is more than the browser can draw \(at most 500000000 pixels\)"
    for capture in (lambda: page.screenshot(full_page=True),
                    lambda: page.save_screenshot(str(tmp_path / "huge.png"), full_page=True)):
        with pytest.raises(RuntimeError, match=too_large) as err:
            capture()
        assert err.value.kind == "page_operation"
    assert os.listdir(tmp_path) == []
    assert page.title() == "huge"
    if "grow" not in query:
        assert page.screenshot() == before


def test_a_screenshot_taken_while_a_full_page_one_draws_has_the_viewport_size(page, server):
    page.goto(server.url("/ops/tall.html?lines=2000"))
    viewport = png_size(page.screenshot())
    full = []
    worker = threading.Thread(target=lambda: full.append(png_size(page.screenshot(full_page=True))))
    worker.start()
    time.sleep(0.2)  # the full-page capture is under way: it takes the browser seconds to draw
    during = png_size(page.screenshot())
    worker.join()
    assert full[0][1] > 50000
    assert during == viewport
    assert png_size(page.screenshot()) == viewport
