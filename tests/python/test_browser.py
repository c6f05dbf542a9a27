"""Browser.launch / connect / attach / close against a real headless Chromium."""

import gc
import inspect
import json
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

import pytest

import quorvale_rs
from quorvale_rs import Browser

from conftest import live_threads

DEFAULT_ARGS = [
    "--no-default-browser-check", "--disable-suggestions-ui", "--no-first-run", "--disable-infobars",
    "--disable-popup-blocking", "--hide-crash-restore-bubble", "--disable-features=PrivacySandboxSettings4",
]
QUIET = ["--disable-background-networking", "--disable-component-update"]
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def launch(tmp_path, **kw):
    kw.setdefault("headless", True)
    kw.setdefault("no_sandbox", True)
    kw.setdefault("args", DEFAULT_ARGS + QUIET)
    kw.setdefault("tmp_path", str(tmp_path))
    return Browser.launch(**kw)


def processes_mentioning(text):
    """Pids of live processes whose command line contains `text`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{name}/stat", "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
        except OSError:
            continue
        if text.encode() in cmdline:
            found.append(int(name))
    return found


def wait_until(condition, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def entries(tmp_path, prefix):
    return sorted(p for p in tmp_path.iterdir() if p.name.startswith(prefix))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_class_shape():
    with pytest.raises(TypeError):
        Browser()
    with pytest.raises(TypeError):
        type("Sub", (Browser,), {})
    assert quorvale_rs.__all__.index("Browser") > quorvale_rs.__all__.index("default_debugger_address")
    params = inspect.signature(Browser.launch).parameters
    assert len(params) == 39
    assert list(params)[0] == "browser_path" and list(params)[-1] == "source_ini_path"
    assert all(p.default is None for p in params.values())
    assert str(inspect.signature(Browser.connect)) == "(debugger_url)"
    assert str(inspect.signature(Browser.attach)) == "(debugger_url)"


def test_launch_and_close(tmp_path):
    b = launch(tmp_path)
    try:
        [profile] = entries(tmp_path, "quorvale-browser-")
        [downloads] = entries(tmp_path, "quorvale-downloads-")
        assert stat.S_IMODE(profile.stat().st_mode) == 0o700
        assert stat.S_IMODE(downloads.stat().st_mode) == 0o700
        assert processes_mentioning(str(profile))
    finally:
        assert b.close() is None
    # Every process of the browser has ended by then: a helper still running could write into
    # the profile after it was removed.
    assert not processes_mentioning(str(profile))
    assert not profile.exists()
    assert not downloads.exists()


@pytest.mark.parametrize("output", ["", ">{log} 2>&1"], ids=["output kept", "output to a log"])
def test_a_wrapper_that_execs_the_browser_launches_it(tmp_path, monkeypatch, server, output):
    # With its output elsewhere the browser announces nothing to us: its port file does.
    tools, temp = wrapper_dirs(tmp_path, monkeypatch)
    log = tools / "log"
    wrapper = write_script(tools / "chromium", f'exec {CHROMIUM} --disable-gpu "$@" {output.format(log=log)}\n')
    b = launch(temp, browser_path=wrapper)
    try:
        page = b.new_page()
        page.goto(server.url("/hello.html"))
        assert page.title() == "Hello"
    finally:
        b.close()
    assert list(temp.iterdir()) == []
    assert not processes_mentioning(str(temp))
    if output:
        assert "DevTools listening on" in log.read_text()


# A launch left without descriptors while it waits for a browser whose output goes elsewhere.
NO_DESCRIPTORS_CHILD = """
import sys, quorvale_rs
try:
    quorvale_rs.Browser.launch(browser_path=sys.argv[1], headless=True, no_sandbox=True, tmp_path=sys.argv[2])
    print("launched")
except RuntimeError as e:
    print(e.kind, e)
"""


# With its output elsewhere it can no longer watch the process for its exit; with its output
# kept it can no longer read the port file the browser wrote. Waiting on would spin until the
# announce time-out and then blame the browser.
@pytest.mark.parametrize("output, then, reported", [
    ("exec >/dev/null 2>&1", "", "cannot wait for the browser process: Too many open files"),
    ("", "printf '9\\n/devtools/browser/x\\n' > \"$d/DevToolsActivePort\"", "DevToolsActivePort: Too many open files"),
], ids=["output elsewhere", "port file unreadable"])
def test_a_launch_that_runs_out_of_descriptors_fails_at_once_and_ends_the_browser(tmp_path, output, then, reported):
    started, go = tmp_path / "started", tmp_path / "go"
    quiet = write_script(tmp_path / "quiet", f"""{output}
for a; do case $a in --user-data-dir=*) d=${{a#*=}};; esac; done
touch {started}
while [ ! -e {go} ]; do sleep 0.05; done
{then}
while :; do sleep 1; done
""")
    child = subprocess.Popen([sys.executable, "-c", NO_DESCRIPTORS_CHILD, quiet, str(tmp_path)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert wait_until(started.exists)
        soft, hard = resource.prlimit(child.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(child.pid, resource.RLIMIT_NOFILE, (1, hard))
        began = time.monotonic()
        try:
            go.touch()
            out = child.stdout.readline()
        finally:
            resource.prlimit(child.pid, resource.RLIMIT_NOFILE, (soft, hard))
        assert time.monotonic() - began < 10, out  # not after the announce time-out
        assert child.wait(30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.startswith("browser_launch browser launch failed: "), out
    assert reported in out, out
    assert wait_until(lambda: not processes_mentioning(quiet))


def test_given_user_data_path_survives_close(tmp_path):
    profile = tmp_path / "profile"
    b = launch(tmp_path, user_data_path=str(profile))
    assert processes_mentioning(str(profile))
    b.close()
    assert wait_until(lambda: not processes_mentioning(str(profile)))
    assert profile.is_dir()
    assert entries(tmp_path, "quorvale-browser-") == []
    assert entries(tmp_path, "quorvale-downloads-") == []


@pytest.mark.parametrize("keyword", ["user_data_path", "cache_path"])
def test_a_launch_refused_before_the_browser_starts_leaves_no_directory_it_made(tmp_path, keyword):
    made = tmp_path / "new" / "dir"
    with pytest.raises(RuntimeError) as info:
        launch(tmp_path, browser_path=str(tmp_path / "no-browser"), **{keyword: str(made)})
    assert info.value.kind == "browser_launch"
    assert list(tmp_path.iterdir()) == []
    # One that was there already stays, with what it held.
    made.mkdir(parents=True)
    (made / "kept.txt").write_text("x")
    with pytest.raises(RuntimeError):
        launch(tmp_path, browser_path=str(tmp_path / "no-browser"), **{keyword: str(made)})
    assert (made / "kept.txt").read_text() == "x"


def test_a_profile_in_use_is_refused_and_its_browser_left_alone(tmp_path, monkeypatch):
    monkeypatch.delenv("QUORVALE_BROWSER_PATH", raising=False)
    profile = tmp_path / "profile"
    first = launch(tmp_path, user_data_path=str(profile))
    try:
        pid = browser_pid(profile)
        tabs = len(first.new_page().tab_ids())
        # A second browser on that profile would hand its command line to the first and exit.
        (profile / "kept.txt").write_text("the first browser's")
        # Nor is the profile emptied under it first.
        for kw in ({}, {"new_env": True}):
            with pytest.raises(RuntimeError) as info:
                launch(tmp_path, user_data_path=str(profile), **kw)
            assert info.value.kind == "browser_launch"
            assert f"{profile} is in use by another browser (process {pid})" in str(info.value)
        assert (profile / "kept.txt").read_text() == "the first browser's"
        # A process that exits at once must not pass for ours through the endpoint file that
        # the first browser wrote into its profile.
        other = tmp_path / "other"
        other.mkdir()
        shutil.copy(profile / "DevToolsActivePort", other / "DevToolsActivePort")
        with pytest.raises(RuntimeError) as info:
            launch(tmp_path, user_data_path=str(other), browser_path=write_script(tmp_path / "b", "exit 0\n"))
        assert "exited before announcing" in str(info.value)
        page = first.new_page()
        assert len(page.tab_ids()) == tabs + 1
    finally:
        first.close()
    again = launch(tmp_path, user_data_path=str(profile))
    again.close()


def own_threads_and_descriptors():
    """The threads of this process and the kinds of its open descriptors ("pipe", "socket",
    "anon_inode:[pidfd]", ...), each kind with its count."""
    kinds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":[")[0] if target.startswith(("pipe:", "socket:")) else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return live_threads(), kinds


def held_after_close(b, server, what):
    """What a caller keeps of browser `b` across its close, and a call of it with the kind and
    text that call raises then."""
    if what == "browser":
        return b, b.new_page, "browser_operation", "connection closed"
    page = b.new_page()
    page.goto(server.url("/frames/main.html"))
    if what == "page":
        return page, page.url, "page_operation", "connection closed"
    if what == "element":
        element = page.find("tag:p")
        return element, element.text, "page_operation", "connection closed"
    if what == "frame":
        frame = page.frame("#f")
        return frame, lambda: frame.find("tag:p"), "page_operation", "connection closed"
    if what == "listener":
        listener = page.listen()
        listener.start(["/frames/"])
        return listener, listener.wait, "page_operation", "connection closed"
    interceptor = page.intercept()
    interceptor.start(["/never"])
    return interceptor, interceptor.wait, "browser_operation", "interceptor is not running"


@pytest.mark.parametrize("what", ["browser", "page", "element", "frame", "listener", "interceptor"])
def test_close_lets_go_of_threads_and_descriptors_while_what_came_from_it_is_held(tmp_path, server, what):
    # A first cycle makes what the calling thread keeps for all later calls; what earlier tests
    # left to the collector goes before the count.
    launch(tmp_path).close()
    gc.collect()
    threads, before = own_threads_and_descriptors()

    def no_more_than_before(kinds):
        return {k: n for k, n in kinds.items() if n > before.get(k, 0)}

    b = launch(tmp_path)
    held, call, kind, text = held_after_close(b, server, what)
    b.close()
    # The threads are gone all the same, and every descriptor of the browser's: its pipes, the
    # connection's socket, the event loops' epoll, eventfd and timerfd.
    after_close_threads, after_close = own_threads_and_descriptors()
    assert after_close_threads <= threads
    assert no_more_than_before(after_close) == {}
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            call()
        assert (info.value.kind, text in str(info.value)) == (kind, True), str(info.value)
    with pytest.raises(RuntimeError) as info:
        b.close()
    assert "connection closed" in str(info.value)
    del held, call, b
    gc.collect()
    threads_left, left = own_threads_and_descriptors()
    assert threads_left <= threads
    assert no_more_than_before(left) == {}


def test_a_thread_that_read_from_a_closed_browser_keeps_nothing_of_its_connection(tmp_path, server):
    # Another thread's calls read the connection on that thread's own loop, which keeps the
    # socket watched from one call to the next. Once the browser is closed and let go, that
    # thread, still alive and idle, holds no socket of it.
    launch(tmp_path).close()
    gc.collect()
    _, before = own_threads_and_descriptors()
    b = launch(tmp_path)
    page = b.new_page(server.url("/hello.html"))
    read, leave = threading.Event(), threading.Event()

    held = [page]

    def reader():
        for _ in range(3):
            held[0].url()
        held.clear()
        read.set()
        leave.wait(60)

    worker = threading.Thread(target=reader)
    worker.start()
    try:
        assert read.wait(60)
        page.url()
        b.close()
        del page, b
        gc.collect()
        _, after = own_threads_and_descriptors()
        assert after.get("socket", 0) <= before.get("socket", 0), (before, after)
    finally:
        leave.set()
        worker.join()


def test_dropping_every_handle_ends_the_process(tmp_path):
    b = launch(tmp_path)
    [profile] = entries(tmp_path, "quorvale-browser-")
    assert processes_mentioning(str(profile))
    del b
    gc.collect()
    assert wait_until(lambda: not processes_mentioning(str(profile)))
    # The temporary directories go with the process.
    assert wait_until(lambda: list(tmp_path.iterdir()) == [])


def browser_pid(profile):
    """The browser's own process (not one of its helpers) among those using `profile`."""
    for pid in processes_mentioning(str(profile)):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if b"--type=" not in f.read():
                return pid
    return None


def test_killed_browser_is_reaped_and_cleaned_up_by_close(tmp_path):
    b = launch(tmp_path)
    [profile] = entries(tmp_path, "quorvale-browser-")
    [downloads] = entries(tmp_path, "quorvale-downloads-")
    singleton = os.path.dirname(os.readlink(profile / "SingletonSocket"))
    pid = browser_pid(profile)
    assert pid and os.path.isdir(singleton)
    page = b.new_page()
    # Killed while a wait runs (the wait holds the interpreter lock, so another process kills).
    killer = subprocess.Popen(["/bin/sh", "-c", f"sleep 0.3; kill -KILL {pid}"])
    with pytest.raises(RuntimeError):
        page.wait_for("#missing", 10000)
    killer.wait()
    with pytest.raises(RuntimeError) as info:
        b.close()
    assert info.value.kind == "browser_operation"
    assert "Browser::close()" in str(info.value)
    # Reaped (no zombie left), and nothing of it stays on disk.
    assert not os.path.exists(f"/proc/{pid}")
    assert wait_until(lambda: not processes_mentioning(str(profile)))  # its helpers, killed with it
    assert not profile.exists() and not downloads.exists()
    assert not os.path.exists(singleton)
    # Closing again reports the failure again and changes nothing.
    with pytest.raises(RuntimeError):
        b.close()


def test_crashed_browser_released_without_close_leaves_nothing(tmp_path):
    b = launch(tmp_path)
    [profile] = entries(tmp_path, "quorvale-browser-")
    singleton = os.path.dirname(os.readlink(profile / "SingletonSocket"))
    pid = browser_pid(profile)
    os.kill(pid, 9)
    assert wait_until(lambda: pid not in processes_mentioning(str(profile)))  # a zombie now
    del b
    gc.collect()
    assert not os.path.exists(f"/proc/{pid}")
    assert wait_until(lambda: not processes_mentioning(str(profile)))
    assert list(tmp_path.iterdir()) == []
    assert not os.path.exists(singleton)


def test_browser_of_a_host_that_died_goes_with_its_directories(tmp_path):
    # The host dies without releasing anything: its watchdog ends the browser and cleans up.
    code = ("import os, sys, quorvale_rs\n"
            "b = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[2:], tmp_path=sys.argv[1])\n"
            "os._exit(0)\n")
    subprocess.run([os.sys.executable, "-c", code, str(tmp_path), *DEFAULT_ARGS, *QUIET], check=True, timeout=60)
    assert wait_until(lambda: not processes_mentioning(str(tmp_path)))
    assert wait_until(lambda: list(tmp_path.iterdir()) == [])


INHERITED = """
import os
for fd in os.listdir("/proc/self/fd"):
    if int(fd) < 3:
        continue
    try:
        print(os.readlink(f"/proc/self/fd/{fd}"))
    except OSError:
        pass  # the listing's own
"""


def test_a_program_started_from_here_inherits_no_connection_or_pipe(tmp_path, server):
    # Such a program (os.system, a subprocess keeping descriptors) would hold the browser's
    # connection and a server's open for as long as it runs.
    def inherited():
        out = subprocess.run([os.sys.executable, "-c", INHERITED], close_fds=False, capture_output=True,
                             text=True, check=True).stdout
        return set(out.split())

    before = inherited()
    b = launch(tmp_path)
    try:
        page = b.new_page()
        page.goto(server.url("/pages/first.html"))
        page.listen().start(["/x"])
        session = quorvale_rs.Session()
        assert session.get(server.url("/pages/first.html")).status_code == 200  # kept alive
        # The unix socket is curl's own wake-up pair, which it opens inheritable.
        new = {t for t in inherited() - before if not is_unix_socket(t)}
        assert new == set()
    finally:
        b.close()


def is_unix_socket(target):
    if not target.startswith("socket:["):
        return False
    inode = target[len("socket:["):-1]
    with open("/proc/net/unix") as f:
        return any(line.split()[6:7] == [inode] for line in f)


def write_script(path, text):
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return str(path)


def wrapper_dirs(tmp_path, monkeypatch):
    """A directory for a browser wrapper and a temporary directory, with the browser path left to the call."""
    monkeypatch.delenv("QUORVALE_BROWSER_PATH", raising=False)
    tools = tmp_path / "tools"
    tools.mkdir()
    temp = tmp_path / "temp"
    temp.mkdir()
    return tools, temp


@pytest.mark.parametrize("case", [
    "missing", "not executable", "a directory", "exits at once", "killed at once", "arguments too long",
    "announces an endpoint that refuses", "announces garbage and exits", "exits leaving a daemon on its output",
])
def test_failed_launch_leaves_the_temporary_directory_as_it_was(tmp_path, monkeypatch, case):
    tools, temp = wrapper_dirs(tmp_path, monkeypatch)
    kw = {}
    if case == "missing":
        kw["browser_path"] = str(tools / "nope")
    elif case == "not executable":
        (tools / "plain").write_text("not a program")
        kw["browser_path"] = str(tools / "plain")
    elif case == "a directory":
        kw["browser_path"] = str(tools)
    elif case == "exits at once":
        kw["browser_path"] = write_script(tools / "b", "echo 'no display' >&2; exit 3\n")
    elif case == "killed at once":
        kw["browser_path"] = write_script(tools / "b", "kill -KILL $$\n")
    elif case == "arguments too long":
        kw["args"] = DEFAULT_ARGS + ["--x=" + "a" * 200_000]
    elif case == "announces an endpoint that refuses":
        port = free_port()
        kw["browser_path"] = write_script(
            tools / "b", f"echo 'DevTools listening on ws://127.0.0.1:{port}/devtools/browser/x' >&2; exec sleep 30\n")
    elif case == "announces garbage and exits":
        kw["browser_path"] = write_script(tools / "b", "echo 'DevTools listening on nonsense' >&2; exit 0\n")
    elif case == "exits leaving a daemon on its output":
        # A process of its own session keeps the pipes open: the exit is still seen as such.
        kw["browser_path"] = write_script(
            tools / "b", f"setsid sleep 30 & echo $! > {tools}/daemon; echo 'no display' >&2; exit 3\n")
    try:
        with pytest.raises(RuntimeError) as info:
            launch(temp, **kw)
    finally:
        if (tools / "daemon").exists():
            os.kill(int((tools / "daemon").read_text()), 9)
    assert info.value.kind == "browser_launch", str(info.value)
    if case in ("exits at once", "exits leaving a daemon on its output"):
        assert str(info.value).endswith("exited before announcing its DevTools endpoint: no display"), str(info.value)
    assert list(temp.iterdir()) == []
    assert not processes_mentioning(str(temp))


@pytest.mark.parametrize("daemon", [False, True], ids=["exits", "exits leaving a daemon on its output"])
def test_a_launch_error_ends_with_the_last_line_the_browser_wrote(tmp_path, daemon):
    # The exit can be seen before the reader has taken what was written before it: the error
    # still ends with the last line. Several launches at once, so that readers wait their turn.
    tools = tmp_path / "tools"
    tools.mkdir()
    start = f"setsid sleep 30 & echo $! >> {tools}/daemons; " if daemon else ""
    script = write_script(
        tools / "b", start + 'for i in $(seq 1 50); do echo "line $i" >&2; done; echo "the last line" >&2; exit 1\n')
    errors = []

    def launches():
        for _ in range(4):
            with pytest.raises(RuntimeError) as info:
                launch(tmp_path / "temp", browser_path=script)
            errors.append(str(info.value))

    (tmp_path / "temp").mkdir()
    threads = [threading.Thread(target=launches) for _ in range(8)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if (tools / "daemons").exists():
            for pid in (tools / "daemons").read_text().split():
                os.kill(int(pid), 9)
    assert len(errors) == 32
    wrong = [e for e in errors if not e.endswith("exited before announcing its DevTools endpoint: the last line")]
    assert wrong == []
    assert list((tmp_path / "temp").iterdir()) == []


def log_line(level, where, text):
    """A line of the browser's log as it writes it."""
    return f"[7:7:1218/101010.123456:{level}:{where}] {text}"


BUS = log_line("ERROR", "dbus/bus.cc:405", "Failed to connect to the bus: no such file")
CAUSE = log_line("ERROR", "ui/ozone/platform/x11/ozone_platform_x11.cc:257", "Missing X server or $DISPLAY")
THEN = log_line("ERROR", "ui/aura/env.cc:253", "The platform failed to initialize.  Exiting.")
PIPE = log_line("ERROR", "content/zygote/zygote_linux.cc:662", "write: Broken pipe (32)")


@pytest.mark.parametrize("lines, reason", [
    # The cause comes first, and what fails after it last; the bus client's errors, which a
    # browser that starts writes too, and lines below error level tell nothing.
    ([BUS, log_line("WARNING", "a.cc:1", "a warning"), CAUSE, THEN] + ["noise"] * 3000 + [PIPE],
     f"{CAUSE}; {THEN}; {PIPE}"),
    ([CAUSE, log_line("FATAL", "b.cc:2", "fatal"), THEN, PIPE, PIPE, "the last line"],
     f"{CAUSE}; {log_line('FATAL', 'b.cc:2', 'fatal')}; {THEN}; the last line"),
    ([BUS, "the last line"], "the last line"),
    ([CAUSE], CAUSE),
], ids=["cause, then failures after it", "three error lines and the last", "only the bus", "one line"])
def test_a_launch_error_keeps_the_first_error_lines_the_browser_wrote(tmp_path, monkeypatch, lines, reason):
    tools, temp = wrapper_dirs(tmp_path, monkeypatch)
    (tools / "out.txt").write_text("\n".join(lines) + "\n")
    script = write_script(tools / "b", f"cat {tools}/out.txt >&2; exit 1\n")
    with pytest.raises(RuntimeError) as info:
        launch(temp, browser_path=script)
    assert str(info.value).endswith(f"exited before announcing its DevTools endpoint: {reason}"), str(info.value)


@pytest.mark.parametrize("case", ["headful without a display", "as root in its sandbox"])
def test_a_browser_that_ends_as_it_starts_says_what_it_was_missing(tmp_path, monkeypatch, case):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    if case == "headful without a display":
        kw, said, hint = {"headless": False}, "Missing X server or $DISPLAY", "launch with headless=True"
    else:
        if os.geteuid() != 0:
            pytest.skip("the browser keeps its sandbox for a user other than root")
        kw, said, hint = {"no_sandbox": False}, "Running as root without --no-sandbox", "launch with no_sandbox=True"
    with pytest.raises(RuntimeError) as info:
        launch(tmp_path, **kw)
    assert info.value.kind == "browser_launch"
    message = str(info.value)
    assert said in message and message.endswith(hint), message
    assert not processes_mentioning(str(tmp_path))


def test_failed_attach_leaves_the_temporary_directory_as_it_was(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(RuntimeError):
        Browser.connect(f"127.0.0.1:{free_port()}")
    assert list(tmp_path.iterdir()) == []
    # Refused after the connection was made: the download behaviour's error, and the same.
    proc = subprocess.Popen([os.sys.executable, "-c", FAKE_ENDPOINT, "refuse-downloads"], stdout=subprocess.PIPE,
                            text=True)
    try:
        port = int(proc.stdout.readline())
        with pytest.raises(RuntimeError) as info:
            Browser.connect(f"ws://127.0.0.1:{port}/devtools/browser/fake")
    finally:
        proc.kill()
        proc.wait()
    assert info.value.kind == "browser_operation"
    assert "Browser::configure_download_behavior()" in str(info.value)
    assert "Browser context management is not supported." in str(info.value)
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def running_browser(tmp_path):
    """A Chromium started by the test itself on a known port: (port, ws url, process)."""
    port = free_port()
    proc = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", f"--remote-debugging-port={port}",
         f"--user-data-dir={tmp_path / 'own-profile'}", *QUIET, "--no-first-run", "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def version():
        try:
            with opener.open(f"http://127.0.0.1:{port}/json/version", timeout=2) as r:
                return json.loads(r.read())
        except OSError:
            return None

    try:
        assert wait_until(lambda: version() is not None, 30)
        yield port, version()["webSocketDebuggerUrl"], proc, version
    finally:
        try:
            singleton = os.path.dirname(os.readlink(tmp_path / "own-profile" / "SingletonSocket"))
        except OSError:
            singleton = None
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # Ended by a signal, it leaves its singleton directory in the temporary directory.
        if singleton:
            shutil.rmtree(singleton, ignore_errors=True)


def test_attach_forms_and_close_leaves_it_running(running_browser):
    port, ws, proc, version = running_browser
    forms = [f"127.0.0.1:{port}", f"http://127.0.0.1:{port}", ws, str(port)]
    for i, form in enumerate(forms):
        connect = Browser.attach if i % 2 else Browser.connect
        b = connect(form)
        assert isinstance(b, Browser)
        b.close()
        assert proc.poll() is None, form
        assert version() is not None, form


def test_closing_an_attached_browser_that_stopped_answering_ends_soon_and_leaves_it_running(running_browser,
                                                                                            tmp_path):
    port, _, proc, version = running_browser
    b = launch(tmp_path, address=f"127.0.0.1:{port}")
    assert len(entries(tmp_path, "quorvale-downloads-")) == 1
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        start = time.monotonic()
        b.close()
        took = time.monotonic() - start
    finally:
        os.kill(proc.pid, signal.SIGCONT)
    assert took < 10, f"{took:.1f} s"  # not the 30 s command time-out
    assert entries(tmp_path, "quorvale-downloads-") == []
    assert wait_until(lambda: version() is not None) and proc.poll() is None


def test_launch_with_open_address_attaches(running_browser, tmp_path, monkeypatch):
    port, _, proc, _ = running_browser
    # A system temporary directory of this test's own: the shared one sees other processes' entries.
    system_tmp = tmp_path / "system-tmp"
    system_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(system_tmp))
    b = launch(tmp_path, address=f"localhost:{port}")
    # Nothing was started: no profile of our own; the attach's download directory is below
    # tmp_path, as a launch's is, and nothing was made outside it.
    assert entries(tmp_path, "quorvale-browser-") == []
    assert len(entries(tmp_path, "quorvale-downloads-")) == 1
    assert list(system_tmp.iterdir()) == []
    b.close()
    assert entries(tmp_path, "quorvale-downloads-") == []
    assert proc.poll() is None


def test_connect_to_closed_port(tmp_path):
    port = free_port()
    with pytest.raises(RuntimeError) as info:
        Browser.connect(f"127.0.0.1:{port}")
    e = info.value
    assert type(e) is RuntimeError
    assert e.kind == "browser_launch"
    assert str(e).startswith("browser launch failed: browser launch operation connect browser failed: ")
    for attr in ("operation", "locator", "url", "timeout", "matched_count", "element_state", "failure_reason"):
        assert getattr(e, attr) is None


@pytest.mark.parametrize("scope", [(0, 100), (200, 200), (300, 200)])
def test_auto_port_scope_refused(tmp_path, scope):
    with pytest.raises(RuntimeError) as info:
        launch(tmp_path, auto_port_scope=scope)
    assert info.value.kind == "browser_operation"
    assert str(info.value) == (
        f"browser operation failed: auto_port scope must satisfy 0 < start < end, got ({scope[0]}, {scope[1]})")
    assert list(tmp_path.iterdir()) == []


def test_auto_port_scope_without_free_port(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        with pytest.raises(RuntimeError) as info:
            launch(tmp_path, auto_port=True, auto_port_scope=(port, port + 1))
    assert info.value.kind == "browser_launch"
    assert str(info.value) == (
        f"browser launch failed: failed to find free port in auto_port scope [{port}, {port + 1})")


# The port chosen for the browser is taken by another process before the browser binds it (on
# both loopback addresses, else the browser falls back to the other). A wrapper stands in for
# that other process, on its first start only.
PORT_TAKER = """
import socket, sys, time
held = []
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1"))[:int(sys.argv[3])]:
    try:
        s = socket.socket(family)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the launch's own probe
        s.bind((host, int(sys.argv[1])))
        s.listen()
        held.append(s)
    except OSError as e:  # no IPv6 here
        assert family == socket.AF_INET6, e
open(sys.argv[2], "w").close()
time.sleep(60)
"""


@pytest.mark.parametrize("kw, addresses", [
    ({"auto_port": True}, 2), ({"auto_port": True}, 1), ({"remote_debugging_port": "free"}, 2),
], ids=["auto", "auto, IPv4 only", "given"])
def test_a_debugging_port_taken_before_the_browser_binds_it(tmp_path, monkeypatch, server, kw, addresses):
    tools, temp = wrapper_dirs(tmp_path, monkeypatch)
    taker = tools / "taker.py"
    taker.write_text(PORT_TAKER)
    taken = tools / "taken"
    wrapper = write_script(tools / "chromium", f"""
for a; do case $a in --remote-debugging-port=*) p=${{a#*=}};; esac; done
if [ ! -e {taken} ]; then
    {sys.executable} {taker} "$p" {taken} {addresses} &
    while [ ! -e {taken} ]; do sleep 0.02; done
fi
exec {CHROMIUM} "$@"
""")
    if kw.get("remote_debugging_port") == "free":
        kw = {"remote_debugging_port": free_port()}
    started = time.monotonic()
    if "auto_port" in kw:
        # Started once more, on another free port of the range.
        b = launch(temp, browser_path=wrapper, **kw)
        try:
            page = b.new_page()
            page.goto(server.url("/hello.html"))
            assert page.title() == "Hello"
            # The port it was started on at last is its own on 127.0.0.1.
            [port] = {a.split(b"=")[1] for pid in processes_mentioning(str(temp))
                      for a in open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
                      if a.startswith(b"--remote-debugging-port=")}
            with urllib.request.urlopen(f"http://127.0.0.1:{int(port)}/json/list", timeout=10) as r:
                assert set(page.tab_ids()) <= {t["id"] for t in json.loads(r.read())}
        finally:
            b.close()
    else:
        # The port was asked for: no other will do, and the browser would run on without one.
        with pytest.raises(RuntimeError) as info:
            launch(temp, browser_path=wrapper, **kw)
        assert info.value.kind == "browser_launch"
        port = kw["remote_debugging_port"]
        assert str(info.value).endswith(
            f"browser could not listen on DevTools port {port}: Cannot start http server for devtools."), str(info.value)
    assert time.monotonic() - started < 15  # not after the announce time-out
    assert wait_until(lambda: not processes_mentioning(str(temp)))
    assert wait_until(lambda: not processes_mentioning(str(taker)))
    assert list(temp.iterdir()) == []


@pytest.mark.parametrize("kw, exc, message", [
    ({"headless": 1}, TypeError, "argument 'headless': "),
    ({"no_sandbox": None, "mute": "yes"}, TypeError, "argument 'mute': "),
    ({"width": 2**32}, OverflowError, "argument 'width': out of range integral type conversion attempted"),
    # 0 leaves no viewport (screenshots never come); past the int range the browser wraps it
    ({"width": 0}, ValueError, "argument 'width': a window size in pixels must be from 1 to 2147483647"),
    ({"height": 0}, ValueError, "argument 'height': a window size in pixels must be from 1"),
    ({"height": 2**31}, ValueError, "argument 'height': a window size in pixels must be from 1"),
    ({"remote_debugging_port": 65536}, OverflowError,
     "argument 'remote_debugging_port': out of range integral type conversion attempted"),
    ({"retry_times": -1}, OverflowError, "argument 'retry_times': can't convert negative int to unsigned"),
    ({"retry_times": 1.5}, TypeError, "argument 'retry_times': "),
    ({"auto_port_scope": [1, 2]}, TypeError, "argument 'auto_port_scope': "),
    ({"auto_port_scope": (1, 2, 3)}, TypeError, "argument 'auto_port_scope': "),
    ({"args": "--x"}, TypeError, "argument 'args': Can't extract `str` to `Vec`"),
    ({"flags": ["a", 1]}, TypeError, "argument 'flags': "),
    ({"base_timeout_secs": "1"}, TypeError, "argument 'base_timeout_secs': "),
    ({"browser_path": b"/usr/bin/chromium"}, TypeError, "argument 'browser_path': "),
    ({"bogus": 1}, TypeError, "bogus"),
    # Empty, the browser would take its default profile (or cache) in the home directory.
    ({"user_data_path": ""}, ValueError, "argument 'user_data_path': an empty path names no directory"),
    ({"cache_path": ""}, ValueError, "argument 'cache_path': an empty path names no directory"),
    ({"download_path": ""}, ValueError, "argument 'download_path': an empty path names no directory"),
    ({"tmp_path": ""}, ValueError, "argument 'tmp_path': an empty path names no directory"),
    # The browser would send an empty user agent, or its own.
    ({"user_agent": "café/1.0"}, ValueError, "argument 'user_agent': a user agent is ASCII text without line breaks"),
    ({"user_agent": "a\r\nX-Injected: 1"}, ValueError, "argument 'user_agent': a user agent is ASCII"),
])
def test_argument_conversion_errors(tmp_path, kw, exc, message):
    with pytest.raises(exc) as info:
        Browser.launch(**{"tmp_path": str(tmp_path), **kw})
    assert type(info.value) is exc
    assert str(info.value).startswith(message) if message != "bogus" else "bogus" in str(info.value)
    assert list(tmp_path.iterdir()) == []
    assert not processes_mentioning(str(tmp_path))


@pytest.mark.parametrize("keyword, what", [
    # The browser ran on the default profile in the home directory instead.
    ("user_data_path", "user data"),
    # The browser ran without a disk cache.
    ("cache_path", "disk cache"),
])
@pytest.mark.parametrize("where", ["file", "below a file"])
def test_a_profile_path_that_cannot_be_a_directory_is_refused(tmp_path, where, keyword, what):
    blocker = tmp_path / "blocker"
    blocker.write_text("not a profile")
    profile = blocker if where == "file" else blocker / "profile"
    temp = tmp_path / "temp"
    temp.mkdir()
    with pytest.raises(RuntimeError) as info:
        launch(temp, **{keyword: str(profile)})
    assert info.value.kind == "browser_launch"
    assert f"failed to create browser {what} directory at browser config path {profile}: " in str(info.value)
    assert blocker.read_text() == "not a profile"
    assert list(temp.iterdir()) == []
    assert not processes_mentioning(str(tmp_path))


def test_relative_paths_are_those_of_the_working_directory_at_launch(tmp_path, monkeypatch, server):
    """A chdir after the launch made close() miss the temporary directories and sent the
    downloads to another directory of the same name."""
    first, later = tmp_path / "first", tmp_path / "later"
    first.mkdir()
    later.mkdir()
    monkeypatch.chdir(first)
    b = launch("temp", user_data_path="profile", download_path="downloads")
    try:
        assert f"--user-data-dir={first / 'profile'}" in open(f"/proc/{browser_pid(first / 'profile')}/cmdline").read()
        monkeypatch.chdir(later)
        saved = b.new_page().download(server.url("/hello.txt"))
        assert saved == str(first / "downloads" / "hello.txt")
    finally:
        b.close()
    assert list((first / "temp").iterdir()) == []
    assert list(later.iterdir()) == []

def test_incognito_pages_keep_nothing_in_the_profile(tmp_path, server):
    """Pages opened over DevTools went into the profile's own context, whatever incognito said:
    their cookies were still there at the next launch."""
    profile = str(tmp_path / "profile")
    plain = server.url("/hello.txt")

    def visit(incognito, name):
        # The browser's own switch among the arguments asks for the same.
        kw = {"args": DEFAULT_ARGS + QUIET + ["--incognito"]} if incognito == "arg" else {"incognito": incognito}
        b = launch(tmp_path, user_data_path=profile, **kw)
        try:
            page = b.new_page()
            page.goto(plain)
            seen = page.cookie_header()
            page.goto(server.url("/set-cookie?c=" + urllib.parse.quote(f"{name}=1; Max-Age=3600")))
            # Tabs opened later, from the browser or from the page, share the context.
            others = [b.new_page(), page.new_page()]
            for other in others:
                other.goto(plain)
            assert all(f"{name}=1" in other.cookie_header().split("; ") for other in others)
            return seen
        finally:
            b.close()

    assert visit(True, "off") is None
    assert visit("arg", "arg") is None
    assert visit(False, "on") is None  # nothing of the incognito visits was kept
    assert visit(False, "again") == "on=1"

@pytest.mark.parametrize("extra, kw, message", [
    (["--user-data-dir=/elsewhere"], {"user_data_path": "PROFILE"},
     "argument `--user-data-dir=/elsewhere` names another profile directory than user_data_path"),
    (["--user-data-dir=/elsewhere"], {"auto_port": True},
     "names a profile directory, while auto_port starts on a fresh temporary one"),
    (["--user-data-dir=/a", "user-data-dir=/b"], {}, "arguments `--user-data-dir=/a` and `user-data-dir=/b` name two"),
    (["--user-data-dir="], {}, "argument `--user-data-dir=` names no profile directory"),
    (["--remote-debugging-port=9444"], {"remote_debugging_port": 9333},
     "argument `--remote-debugging-port=9444` names another DevTools port than the 9333 of"),
    (["--remote-debugging-port=9444"], {"address": "localhost:9333"}, "another DevTools port than the 9333"),
])
def test_arguments_that_contradict_the_options_start_nothing(tmp_path, extra, kw, message):
    """The browser takes the last of each switch, and the caller's come after the launch's own:
    it ran on another profile or port than the one the options named."""
    profile = tmp_path / "profile"
    kw = {k: str(profile) if v == "PROFILE" else v for k, v in kw.items()}
    temp = tmp_path / "temp"
    temp.mkdir()
    with pytest.raises(RuntimeError) as info:
        launch(temp, args=DEFAULT_ARGS + QUIET + extra, **kw)
    assert info.value.kind == "browser_launch"
    assert message in str(info.value)
    assert list(tmp_path.iterdir()) == [temp] and list(temp.iterdir()) == []
    assert not processes_mentioning(str(tmp_path))


def test_a_profile_directory_among_the_arguments_is_the_profile(tmp_path, monkeypatch):
    """It took the place of the launch's temporary profile only in the browser: the preferences
    went into the temporary one, and new_env emptied that one."""
    monkeypatch.chdir(tmp_path)
    profile = tmp_path / "profile"
    (profile / "Default").mkdir(parents=True)
    (profile / "old-file").write_text("emptied by new_env")
    b = launch(tmp_path, args=DEFAULT_ARGS + QUIET + ["user-data-dir=profile/"], new_env=True,
               prefs={"quorvale": {"mark": 1}})
    try:
        argv = open(f"/proc/{browser_pid(profile)}/cmdline").read().split("\0")
        assert [a for a in argv if "user-data-dir" in a] == [f"--user-data-dir={profile}/"]
        assert entries(tmp_path, "quorvale-browser-") == []
        assert not (profile / "old-file").exists()
        assert json.loads((profile / "Default" / "Preferences").read_text())["quorvale"] == {"mark": 1}
    finally:
        b.close()
    assert profile.is_dir()


INNER_SIZE = urllib.parse.urlencode({"ct": "text/html", "text": "<p id=o></p><script>"
                                     "document.getElementById('o').textContent = innerWidth</script>"})


@pytest.mark.parametrize("kw, width", [
    ({}, "800"),  # the argument alone decides
    ({"width": 1000}, "1000"),
    ({"height": 700}, "1280"),  # the default width, since the argument is gone
])
def test_width_and_height_replace_a_window_size_argument(tmp_path, server, kw, width):
    b = launch(tmp_path, args=DEFAULT_ARGS + QUIET + ["--window-size=800,600"], **kw)
    try:
        page = b.new_page()
        page.goto(server.url("/body?" + INNER_SIZE))
        assert page.text("#o") == width
    finally:
        b.close()

def test_prefs(tmp_path):
    with pytest.raises(ValueError) as info:
        Browser.launch(tmp_path=str(tmp_path), prefs=[1, 2])
    assert str(info.value).startswith("invalid prefs: ")
    with pytest.raises(ValueError):
        Browser.launch(tmp_path=str(tmp_path), prefs="text")
    with pytest.raises(TypeError):  # json.dumps' own error passes unchanged
        Browser.launch(tmp_path=str(tmp_path), prefs={"a": object()})

    # A nested dict reaches the profile's Preferences; the missing browser fails afterwards
    # (the profile is there already: one the launch made would go with the failure).
    profile = tmp_path / "profile"
    profile.mkdir()
    with pytest.raises(RuntimeError) as info:
        Browser.launch(tmp_path=str(tmp_path), user_data_path=str(profile), browser_path=str(tmp_path / "nope"),
                       prefs={"quorvale": {"nested": {"n": 1, "s": "x"}}, "dotted.key": True})
    assert info.value.kind == "browser_launch"
    assert "build browser config" in str(info.value)
    written = json.loads((profile / "Default" / "Preferences").read_text())
    assert written["quorvale"] == {"nested": {"n": 1, "s": "x"}}
    assert written["dotted"] == {"key": True}


def command_line(tmp_path):
    """The launched browser's own command line, without what changes from launch to launch."""
    [profile] = entries(tmp_path, "quorvale-browser-")
    with open(f"/proc/{browser_pid(profile)}/cmdline", "rb") as f:
        argv = f.read().decode().split("\0")[:-1]
    return {a for a in argv if not a.startswith(("--user-data-dir=", "--remote-debugging-port="))}


def test_disable_default_args_leaves_out_the_quiet_switches(tmp_path):
    lines = {}
    for leave_out in (True, False):
        where = tmp_path / str(leave_out)
        where.mkdir()
        b = launch(where, args=DEFAULT_ARGS, disable_default_args=leave_out)
        try:
            lines[leave_out] = command_line(where)
        finally:
            b.close()
    # --no-first-run and --no-default-browser-check are among the seven defaults as well.
    assert lines[False] - lines[True] == {
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-features=Translate,PrivacySandboxSettings4"}
    assert lines[True] - lines[False] == {"--disable-features=PrivacySandboxSettings4"}
    for line in lines.values():
        assert {"--headless=new", "--no-startup-window"} <= line


SCRIPTED = "<p id=o>static</p><script>document.getElementById('o').textContent = 'js'</script>"


def html_url(base, body):
    return base + "/body?" + urllib.parse.urlencode({"ct": "text/html", "text": body})


def test_no_js_runs_no_page_script_anywhere(tmp_path, server):
    """A page, a same-site and a cross-site frame, a tab the page opens and one opened later;
    the same with scripts on shows that each would have run them."""
    same = html_url(server.url("").rstrip("/"), SCRIPTED)
    cross = html_url(server.other_url("").rstrip("/"), SCRIPTED)
    top = html_url(server.url("").rstrip("/"), SCRIPTED + f'<iframe id=same src="{same}"></iframe>'
                   f'<iframe id=cross src="{cross}"></iframe><a id=pop href="{same}" target=_blank>pop</a>')
    for no_js, expected in ((False, "js"), (True, "static")):
        where = tmp_path / str(no_js)
        where.mkdir()
        b = launch(where, no_js=no_js)
        try:
            page = b.new_page()
            page.goto(top)
            assert page.text("#o") == expected
            assert page.frame("#same").find("#o").text() == expected
            assert page.frame("#cross").find("#o").text() == expected
            # The module's click and hover work without page scripts too, in frames as well.
            page.frame("#same").find("#o").click()
            page.frame("#cross").find("#o").click()
            for where in (page, page.frame("#same"), page.frame("#cross")):
                where.find("#o").hover()
            popup = page.click_for_new_page("#pop")
            assert popup.text("#o") == expected
            popup.close()
            assert b.new_page(cross).text("#o") == expected
        finally:
            b.close()


@pytest.mark.parametrize("kw, kind, text", [
    ({"source_ini_path": "does-not-exist.ini"}, "io", None),
    ({"load_mode": "bogus"}, "browser_operation",
     "browser operation failed: load mode must be one of normal/eager/none, got bogus"),
    ({"download_file_exists": "bogus", "load_mode": "also bogus"}, "browser_operation",
     "browser operation failed: download file-exists mode must be one of rename/overwrite/skip, got bogus"),
    ({"browser_path": "/nonexistent/chromium"}, "browser_launch", None),
    # The browser splits its extension list at commas: it would look for /e/a and b.
    ({"extensions": ["/e/a,b"]}, "browser_launch", "browser launch failed: extension directory /e/a,b has a comma, "
     "where the browser's list of extensions ends a name"),
])
def test_failures_before_launch_start_no_process(tmp_path, monkeypatch, kw, kind, text):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("QUORVALE_BROWSER_PATH", raising=False)
    with pytest.raises(RuntimeError) as info:
        launch(tmp_path, **kw)
    assert info.value.kind == kind
    if text is not None:
        assert str(info.value) == text
    assert not processes_mentioning(str(tmp_path))


@pytest.mark.parametrize("keyword, kind", [
    ("user_data_path", "browser_launch"),
    ("cache_path", "browser_launch"),
    ("tmp_path", "browser_launch"),
    # Made once the browser runs: that browser is closed again.
    ("download_path", "browser_operation"),
])
def test_a_directory_that_cannot_be_made_fails_the_launch_with_the_kind_its_docstring_names(
        tmp_path, keyword, kind):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    kw = {"headless": True, "no_sandbox": True, "args": DEFAULT_ARGS + QUIET, "tmp_path": str(tmp_path)}
    kw[keyword] = str(blocker)
    with pytest.raises(RuntimeError) as info:
        Browser.launch(**kw)
    assert info.value.kind == kind, str(info.value)
    assert "Not a directory" in str(info.value)
    raises = Browser.launch.__doc__.split("Raises:", 1)[1]
    assert keyword in raises.split(f'"{kind}"', 1)[1].split('"', 1)[0], f"the docstring does not name {keyword}"
    assert not processes_mentioning(str(tmp_path))
    assert [p.name for p in tmp_path.iterdir()] == ["a-file"]


@pytest.mark.parametrize("lines, kind, message", [
    # The browser sent an empty user agent instead, as for the same keyword, which is refused.
    ("[chromium_options]\nuser_agent = café/1.0\n", "browser_launch",
     "user agent `café/1.0` is not ASCII text without line breaks"),
    # A NUL cut the argument short on the command line: another directory, another switch.
    ("[paths]\ncache_path = /tmp/a\0b\n", "browser_launch", "cache_path holds a NUL character"),
    ("[chromium_options]\narguments = [\"--lang=de\\u0000x\"]\n", "browser_launch", "arguments holds a NUL character"),
])
def test_ini_values_that_the_browser_cannot_take_start_nothing(tmp_path, lines, kind, message):
    ini = tmp_path / "launch.ini"
    ini.write_text(lines)
    temp = tmp_path / "temp"
    temp.mkdir()
    with pytest.raises(RuntimeError) as info:
        Browser.launch(source_ini_path=str(ini), tmp_path=str(temp), headless=True, no_sandbox=True)
    assert info.value.kind == kind
    assert message in str(info.value)
    assert list(temp.iterdir()) == []
    assert not processes_mentioning(str(tmp_path))

def test_ini_seconds_the_keywords_refuse_read_as_0_ms_and_launch(tmp_path, server):
    # Files written so have always launched; a keyword of the same value is refused.
    ini = tmp_path / "launch.ini"
    ini.write_text("[others]\nretry_times = 0\nretry_interval = -1\n"
                   "[timeouts]\nbase = nan\npage_load = inf\nscript = 1e400\n")
    b = Browser.launch(source_ini_path=str(ini), tmp_path=str(tmp_path), headless=True, no_sandbox=True,
                       args=DEFAULT_ARGS + QUIET)
    try:
        page = b.new_page()
        # A goto under a page-load time-out of 0 ms has no time.
        with pytest.raises(RuntimeError) as info:
            page.goto(server.url("/delay/1000"))
        assert info.value.kind == "timeout" and info.value.timeout == 0, str(info.value)
    finally:
        b.close()


# A DevTools endpoint that answers every command and sends one undecodable frame ahead of
# the reply that enables download events. Runs in its own process.
FAKE_ENDPOINT = r'''
import base64, hashlib, json, socket, struct, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
data = b""
while b"\r\n\r\n" not in data:
    data += conn.recv(4096)
key = [l.split(b":", 1)[1].strip() for l in data.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key")][0]
accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
buf = data.split(b"\r\n\r\n", 1)[1]

def need(n):
    global buf
    while len(buf) < n:
        chunk = conn.recv(65536)
        if not chunk:
            raise SystemExit(0)
        buf += chunk
    out, buf = buf[:n], buf[n:]
    return out

def send(text):
    payload = text.encode()
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([len(payload)])
    else:
        head += bytes([126]) + struct.pack(">H", len(payload))
    conn.sendall(head + payload)

while True:
    b1, b2 = need(2)
    n = b2 & 0x7F
    if n == 126:
        n = struct.unpack(">H", need(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", need(8))[0]
    mask = need(4) if b2 & 0x80 else b"\0\0\0\0"
    payload = bytes(c ^ mask[i % 4] for i, c in enumerate(need(n)))
    if b1 & 0x0F == 8:
        break
    if b1 & 0x0F != 1:
        continue
    msg = json.loads(payload)
    result = {"targetInfos": []} if msg["method"] == "Target.getTargets" else {}
    refuse = sys.argv[1:] == ["refuse-downloads"] and msg["method"] == "Browser.setDownloadBehavior"
    if msg["method"] == "Browser.setDownloadBehavior" and msg["params"].get("behavior") == "allowAndName" and not refuse:
        send("{this is not json")
    reply = {"id": msg["id"], "result": result}
    if refuse:
        reply = {"id": msg["id"], "error": {"code": -32000, "message": "Browser context management is not supported."}}
    if "sessionId" in msg:
        reply["sessionId"] = msg["sessionId"]
    send(json.dumps(reply))
'''


def test_handler_error_line_and_the_loop_goes_on(capfd):
    proc = subprocess.Popen([os.sys.executable, "-c", FAKE_ENDPOINT], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        b = Browser.connect(f"ws://127.0.0.1:{port}/devtools/browser/fake")
        # Seeding the newest tab needed a reply that came after the bad frame.
        b.close()
        del b
        gc.collect()
    finally:
        proc.kill()
        proc.wait()
    err = capfd.readouterr().err
    lines = [l for l in err.splitlines() if l.startswith("quorvale handler error: ")]
    assert len(lines) == 1, err
    assert "this is not json" not in lines[0]  # the frame's body is never shown
