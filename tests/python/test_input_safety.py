"""Arguments that must be refused before anything is created, and secrets that must not show in
errors: NUL characters in paths, switches and headers, launch-options files that never end, URL
passwords, proxy credentials."""

import os

import pytest

import quorvale_rs
from conftest import BROWSER_ARGS

MIB = 1024 * 1024


def big_ini(d):
    p = d / "big.ini"
    p.write_bytes(b"[chromium_options]\n" + b"#" * (MIB + 1))
    return str(p)


def fifo_ini(d):
    p = d / "fifo.ini"
    os.mkfifo(p)
    return str(p)


# (keywords of Browser.launch, exception type, text the message starts with); a callable value
# gets the test's directory and returns the value.
LAUNCH_CASES = {
    "user_data_path": ({"user_data_path": "prof\x00ile"}, ValueError, "argument 'user_data_path': embedded null"),
    "download_path": ({"download_path": "dl\x00"}, ValueError, "argument 'download_path': embedded null"),
    "cache_path": ({"cache_path": "c\x00"}, ValueError, "argument 'cache_path': embedded null"),
    "tmp_path": ({"tmp_path": "t\x00"}, ValueError, "argument 'tmp_path': embedded null"),
    "browser_path": ({"browser_path": "/usr/bin/chromium\x00x"}, ValueError, "argument 'browser_path': embedded null"),
    "proxy": ({"proxy": "127.0.0.1:1\x00"}, ValueError, "argument 'proxy': embedded null"),
    "user_agent": ({"user_agent": "agent\x00"}, ValueError, "argument 'user_agent': embedded null"),
    "args": ({"args": ["--ok", "--user-data-dir=x\x00y"]}, ValueError, "argument 'args': embedded null"),
    "extensions": ({"extensions": ("ext\x00",)}, ValueError, "argument 'extensions': embedded null"),
    "source_ini_path nul": ({"source_ini_path": "a\x00.ini"}, ValueError, "argument 'source_ini_path': embedded null"),
    "ini /dev/zero": ({"source_ini_path": "/dev/zero"}, RuntimeError,
                      "io error: launch options ini /dev/zero is not a regular file"),
    "ini fifo": ({"source_ini_path": fifo_ini}, RuntimeError, "io error: launch options ini "),
    "ini too large": ({"source_ini_path": big_ini}, RuntimeError, "io error: launch options ini "),
    "proxy credentials": ({"proxy": "http://user:hunter2@127.0.0.1:3128"}, RuntimeError,
                          "browser launch failed: proxy `http://user:***@127.0.0.1:3128` carries credentials"),
}


@pytest.mark.parametrize("case", LAUNCH_CASES, ids=list(LAUNCH_CASES))
def test_launch_refuses_before_creating_anything(case, tmp_path, monkeypatch):
    keywords, exc, start = LAUNCH_CASES[case]
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)  # where relative paths would land
    keywords = {k: v(work) if callable(v) else v for k, v in keywords.items()}
    before = set(os.listdir(work))
    keywords.setdefault("tmp_path", str(work))  # where temporary profiles would land
    with pytest.raises(exc) as info:
        quorvale_rs.Browser.launch(headless=True, no_sandbox=True, **keywords)
    assert str(info.value).startswith(start), str(info.value)
    assert "hunter2" not in str(info.value)
    assert set(os.listdir(work)) == before
    if exc is RuntimeError:
        assert info.value.kind == ("browser_launch" if case == "proxy credentials" else "io")


def test_the_ini_limits_leave_ordinary_files_alone(tmp_path):
    ini = tmp_path / "ok.ini"
    ini.write_text("[chromium_options]\nheadless = maybe\n")
    with pytest.raises(RuntimeError, match="invalid boolean in launch options ini: maybe"):
        quorvale_rs.Browser.launch(source_ini_path=str(ini))


@pytest.mark.parametrize("call", [
    lambda s: s.set_header("X-Name\x00", "v"),
    lambda s: s.set_header("X-Name", "a\x00b"),
    lambda s: s.set_user_agent("agent\x00"),
    lambda s: s.set_download_path("d\x00"),
], ids=["header name", "header value", "user agent", "download path"])
def test_session_refuses_nul_in_headers_and_paths(call):
    with pytest.raises(ValueError, match="embedded null character"):
        call(quorvale_rs.Session())


def test_connect_hides_the_password():
    with pytest.raises(RuntimeError) as info:
        quorvale_rs.Browser.connect("ws://user:hunter2@127.0.0.1:1/devtools/browser/x")
    assert "hunter2" not in str(info.value)
    assert "user:***@127.0.0.1:1" in str(info.value)


def test_failed_goto_hides_the_password(tmp_path):
    b = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=BROWSER_ARGS, tmp_path=str(tmp_path),
                                   retry_times=0)
    try:
        page = b.new_page()
        with pytest.raises(RuntimeError) as info:
            page.goto("http://user:hunter2@127.0.0.1:1/x")
        e = info.value
        assert e.url == "http://user:***@127.0.0.1:1/x"
        for text in (str(e), e.url, e.failure_reason):
            assert "hunter2" not in text
    finally:
        b.close()
