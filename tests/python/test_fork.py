"""A process forked after a launch: what it inherits of the browser is inert there. Its calls fail
at once naming the owner, its drops and its exit leave the parent's browser, profile and
connection alone, and it can launch a browser of its own. Each case runs in a child interpreter
that launches, forks and reports."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import BROWSER_ARGS, processes_mentioning, wait_until

CHILD = textwrap.dedent("""
    import gc, json, os, signal, sys, time, quorvale_rs
    case, tmp, url = sys.argv[1], sys.argv[2], sys.argv[3]
    args = sys.argv[4:]
    browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=args, tmp_path=tmp)
    page = browser.new_page()
    page.goto(url)
    element = page.find("css:p")
    listener = page.listen()
    document = page.snapshot()
    before = sorted(os.listdir(tmp))
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)  # a child that hangs is ended, not left behind
        os.close(r)
        seen = {}
        if case == "calls":
            calls = {
                "title": page.title,
                "text": element.text,
                "listen": lambda: listener.start(["/x"]),
                "wait": listener.wait,
                "is_listening": lambda: listener.is_listening,
                "is_alive": element.is_alive,
                "new_page": browser.new_page,
                "close": browser.close,
            }
            for name, call in calls.items():
                started = time.monotonic()
                try:
                    call()
                    seen[name] = "returned"
                except RuntimeError as e:
                    seen[name] = [e.kind, str(e), time.monotonic() - started]
            seen["document"] = document.find("css:p").text()  # plain data, no browser behind it
            own_tmp = os.path.join(tmp, "child")
            os.mkdir(own_tmp)
            own = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=args, tmp_path=own_tmp)
            own_page = own.new_page()
            own_page.goto(url)
            seen["own"] = own_page.title()
            own.close()
            seen["own_left"] = os.listdir(own_tmp)
            os.rmdir(own_tmp)
        elif case == "drops everything":
            del element, listener, document, page, browser
            gc.collect()
        os.write(w, json.dumps(seen).encode())
        os.close(w)
        sys.exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        seen = json.loads(f.read() or "null")
    _, status = os.waitpid(pid, 0)
    print(json.dumps({
        "parent": os.getpid(), "child": seen, "status": status,
        "title": page.title(), "text": element.text(), "same_dirs": sorted(os.listdir(tmp)) == before,
    }))
    browser.close()
""")


@pytest.mark.parametrize("case", ["exits", "drops everything", "calls"])
def test_a_forked_child_leaves_the_parents_browser_alone(tmp_path, server, case):
    child = subprocess.run(
        [sys.executable, "-c", CHILD, case, str(tmp_path), server.url("/pages/first.html"), *BROWSER_ARGS],
        capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["status"] == 0
    # The parent's page answers over its connection, and its profile is where it was.
    assert report["title"] and report["text"]
    assert report["same_dirs"]
    if case == "calls":
        seen = report["child"]
        owner = f"inherited from process {report['parent']}"
        for name in ["title", "text", "listen", "wait", "is_listening", "is_alive", "new_page", "close"]:
            kind, message, seconds = seen[name]
            assert kind == ("browser_operation" if name in ("new_page", "close") else "page_operation"), name
            assert owner in message, message
            assert seconds < 5, name  # at once, not after a time-out of 10 s or more
        assert seen["document"] == report["text"]
        assert seen["own"] == report["title"]
        assert seen["own_left"] == []
    # Closed by the parent; nothing is left.
    assert list(tmp_path.iterdir()) == []
    assert wait_until(lambda: not processes_mentioning(str(tmp_path)), 5)



OWNER = textwrap.dedent("""
    import os, subprocess, sys, time, quorvale_rs
    browser_kind, child_kind, tmp, port = sys.argv[1:5]
    if browser_kind == "launched":
        browser = quorvale_rs.Browser.launch(headless=True, no_sandbox=True, args=sys.argv[5:], tmp_path=tmp)
    else:
        browser = quorvale_rs.Browser.launch(existing_only=True, remote_debugging_port=int(port), tmp_path=tmp)
    browser.new_page()
    child = 0
    if child_kind == "forked":
        child = os.fork()
        if child == 0:
            time.sleep(60)
            os._exit(0)
    elif child_kind == "started with close_fds=False":
        child = subprocess.Popen(["sleep", "60"], close_fds=False).pid
    print(child, flush=True)
    time.sleep(60)
""")


def established(port):
    """Connections that the browser listening on `port` has open."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                    count += 1
    return count


@pytest.mark.parametrize("browser_kind, child_kind", [
    ("attached", "none"),
    # A child that outlives its owner holds nothing of the owner's browser.
    ("launched", "forked"), ("attached", "forked"), ("attached", "started with close_fds=False"),
])
def test_an_owner_killed_leaves_no_browser_connection_or_directory(tmp_path, browser_kind, child_kind):
    import socket
    from conftest import launch_browser
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # The browser an owner attaches to is this process's own.
    own = launch_browser(tmp_path / "own", remote_debugging_port=port) if browser_kind == "attached" else None
    tmp = tmp_path / "owner"
    tmp.mkdir()
    baseline = established(port)
    owner = subprocess.Popen([sys.executable, "-c", OWNER, browser_kind, child_kind, str(tmp), str(port),
                              *BROWSER_ARGS], stdout=subprocess.PIPE, text=True)
    child = 0
    try:
        child = int(owner.stdout.readline())
        owner.kill()
        owner.wait()
        if browser_kind == "launched":
            # Ended by the owner's watchdog, as if there were no child.
            assert wait_until(lambda: not processes_mentioning(f"{tmp}/quorvale-browser-"), 10)
        else:
            assert wait_until(lambda: established(port) == baseline, 10)
        assert wait_until(lambda: list(tmp.iterdir()) == [], 10)
    finally:
        if child:
            os.kill(child, signal.SIGKILL)
        owner.stdout.close()
        if own:
            own.close()


SESSION_CHILD = textwrap.dedent("""
    import json, os, signal, sys, time, urllib.request, quorvale_rs
    base = sys.argv[1]
    session = quorvale_rs.Session()
    session.get(base + "/echo/warm")  # a connection kept for the next request
    log = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    log.open(base + "/__reset").read()
    pid = os.fork()
    if pid == 0:
        session.get(base + "/delay/2000")
        os._exit(0)
    # The child goes once its request has reached the server, before the answer: on a shared
    # connection, that answer would be the parent's next one.
    while not any(r["path"] == "/delay/2000" for r in json.loads(log.open(base + "/__requests").read())):
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print(session.get(base + "/echo/parent").text)
""")


def test_a_forked_childs_session_does_not_share_the_parents_connections(server):
    child = subprocess.run([sys.executable, "-c", SESSION_CHILD, server.url("")], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("{"), child.stdout
    assert json.loads(child.stdout)["path"] == "/echo/parent"


SESSION_PORTS_CHILD = textwrap.dedent("""
    import gc, os, sys, quorvale_rs
    base = sys.argv[1]
    session = quorvale_rs.Session()
    session.set_verify(False)
    session.get(base + "/echo/parent")  # a connection kept for the next request
    pid = os.fork()
    if pid == 0:
        session.get(base + "/echo/child")
        del session  # what the child drops must not end the parent's connection
        gc.collect()
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    session.get(base + "/echo/parent-again")
    print(status)
""")


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_forked_childs_session_request_goes_out_on_a_connection_of_its_own(server, scheme):
    base = server.url("") if scheme == "http" else server.https_url("")
    child = subprocess.run([sys.executable, "-c", SESSION_PORTS_CHILD, base.rstrip("/")], capture_output=True,
                           text=True, timeout=60)
    assert (child.returncode, child.stdout.strip()) == (0, "0"), child.stderr
    ports = {r["path"]: r["client"] for r in server.requests()}
    assert set(ports) == {"/echo/parent", "/echo/child", "/echo/parent-again"}
    # The parent's kept connection served it again: the child neither used nor closed it.
    assert ports["/echo/parent-again"] == ports["/echo/parent"]
    assert ports["/echo/child"] != ports["/echo/parent"]
