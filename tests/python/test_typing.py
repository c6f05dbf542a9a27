"""The type stub against the module (stubtest) and against what the calls return, and the
README's example and the demo against the stub (mypy), which must also catch the mistakes a stub
is there for."""

import ast
import os
import subprocess
import sys
import threading
import types
import typing

import quorvale_rs
from test_readme import taste_block

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The directory of the module under test, whatever the working directory.
MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(quorvale_rs.__file__)))


def run(*args, cwd):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=300)


def mypy(tmp_path, *files):
    return run("mypy", "--check-untyped-defs", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
               *map(str, files), cwd=tmp_path)


def test_the_stub_matches_the_module(tmp_path):
    done = run("mypy.stubtest", "quorvale_rs", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_readme_example_and_the_demo_type_check(tmp_path):
    example = tmp_path / "readme_example.py"
    example.write_text(taste_block())
    done = mypy(tmp_path, example, os.path.join(ROOT, "scripts", "demo.py"))
    assert done.returncode == 0, done.stdout + done.stderr


def test_mistakes_are_flagged(tmp_path):
    sample = tmp_path / "wrong.py"
    sample.write_text(
        "import quorvale_rs\n"
        "page = quorvale_rs.Browser.launch(headless=True).new_page()\n"
        "page.clik('#go')\n"
        "title: int = page.title()\n"
        "page.wait_for('#x', timeout_ms='soon')\n"
        "page.find('#x').text().upper()\n"
        "page.listen().start(targets='/api/')\n")
    done = mypy(tmp_path, sample)
    assert done.returncode == 1
    errors = [line.split(": error: ", 1)[1] for line in done.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 5, done.stdout
    assert errors[0].startswith('"Page" has no attribute "clik"; maybe "click"?')
    assert errors[1].startswith('Incompatible types in assignment (expression has type "str", variable has type "int")')
    assert 'incompatible type "str"; expected "int"' in errors[2]
    assert 'Item "None" of "str | None" has no attribute "upper"' in errors[3]
    assert 'Argument "targets" to "start" of "NetworkListener" has incompatible type "str"' in errors[4]


# ---- what the calls return, against the stub's return types (stubtest checks names, parameters
# and defaults, not these)

def stub_returns():
    """{"Class.member" or "function": its return annotation} from the stub the build wrote beside
    the module."""
    tree = ast.parse(open(os.path.join(os.path.dirname(quorvale_rs.__file__), "__init__.pyi")).read())
    found = {}
    for node in tree.body:
        members = node.body if isinstance(node, ast.ClassDef) else [node]
        prefix = node.name + "." if isinstance(node, ast.ClassDef) else ""
        for f in members:
            if isinstance(f, ast.FunctionDef):
                found[prefix + f.name] = ast.unparse(f.returns)
    return found


def conforms(value, annotation):
    if annotation is None or annotation is type(None):
        return value is None
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return isinstance(value, dict) and all(conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if annotation is int:  # a bool is no count
        return isinstance(value, int) and not isinstance(value, bool)
    if annotation is float:  # nor an int a float: a caller may format it as one
        return isinstance(value, float)
    return isinstance(value, annotation)


def test_every_result_has_the_type_the_stub_gives(browser, server, tmp_path):
    namespace = {n: getattr(quorvale_rs, n) for n in quorvale_rs.__all__}
    returns = stub_returns()
    # The network first, on a tab of its own: the elements below stay those of a page left alone.
    network = browser.new_page()
    listener = network.listen()
    listener.start()
    network.goto(server.url("/hello.html"))
    packet = listener.wait(10000)
    listener.stop()
    interceptor = network.intercept()
    interceptor.start(targets=["/api/"])
    loader = threading.Thread(target=network.goto, args=(server.url("/api/items"),))
    loader.start()
    paused = interceptor.wait(10000)
    response = quorvale_rs.Session().get(server.url("/api/items"))
    page = browser.new_page()
    page.goto(server.url("/docstrings/kinds.html"))
    element, frame, root = page.find("#plain"), page.frame("#inner"), page.find("#host").shadow_root()
    document = page.snapshot()
    calls = {
        "version": quorvale_rs.version, "default_debugger_address": quorvale_rs.default_debugger_address,
        "diff_text": lambda: quorvale_rs.diff_text("a", "b"),
        "Page.back": lambda: page.back(0), "Page.ready_state": page.ready_state, "Page.is_loading": page.is_loading,
        "Page.wait_for_doc_loaded": page.wait_for_doc_loaded, "Page.alert_text": page.alert_text,
        "Page.handle_alert": lambda: page.handle_alert(True, timeout_ms=0), "Page.tabs_count": page.tabs_count,
        "Page.tab_ids": page.tab_ids, "Page.window_id": page.window_id, "Page.cookie_header": page.cookie_header,
        "Page.active_element": page.active_element, "Page.remove_element": lambda: page.remove_element("#nowhere"),
        "Page.zoom_factor": page.zoom_factor, "Page.url": page.url, "Page.title": page.title,
        "Page.wait_for": lambda: page.wait_for("#plain"), "Page.screenshot": page.screenshot,
        "Page.frame": lambda: page.frame("#inner"), "Page.find_all": lambda: page.find_all("p"),
        "Page.snapshot": page.snapshot, "Page.text": lambda: page.text("#svg"),
        "Page.attr": lambda: page.attr("#plain", "title"),
        "Page.download_to": lambda: page.download_to(server.url("/hello.txt"), str(tmp_path / "hello.txt")),
        "Element.shadow_root": element.shadow_root, "Element.find_all": lambda: element.find_all("a"),
        "Element.text": element.text, "Element.attr": lambda: element.attr("id"),
        "Element.is_displayed": element.is_displayed, "Element.is_alive": element.is_alive,
        "Element.wait_until_hidden": lambda: element.wait_until_hidden(0),
        "Frame.id": lambda: frame.id, "Frame.url": frame.url, "Frame.title": frame.title,
        "Frame.find_all": lambda: frame.find_all("p"), "Frame.shadow_root": frame.shadow_root,
        "ShadowRoot.html": root.html, "ShadowRoot.host": root.host, "ShadowRoot.snapshot": root.snapshot,
        "ShadowRoot.find_all": lambda: root.find_all("p"),
        "Document.html": lambda: document.html, "Document.find_all": lambda: document.find_all("a"),
        "DocumentElement.text": lambda: document.find("#svg").text(),
        "DocumentElement.attr": lambda: document.find("#plain").attr("title"),
        "Response.url": lambda: response.url, "Response.status_code": lambda: response.status_code,
        "Response.text": lambda: response.text, "Response.content": lambda: response.content,
        "Response.document": lambda: response.document, "Response.is_success": response.is_success,
        "NetworkListener.is_listening": lambda: listener.is_listening,
        "NetworkPacket.resource_type": lambda: packet.resource_type, "NetworkPacket.request": lambda: packet.request,
        "NetworkPacket.response": lambda: packet.response,
        "NetworkRequest.headers": lambda: packet.request.headers,
        "NetworkRequest.post_data": lambda: packet.request.post_data,
        "NetworkRequest.params": lambda: packet.request.params,
        "NetworkResponse.status": lambda: packet.response.status,
        "NetworkResponse.headers": lambda: packet.response.headers, "NetworkResponse.body": lambda: packet.response.body,
        "NetworkInterceptor.is_listening": lambda: interceptor.is_listening,
        "InterceptedRequest.url": lambda: paused.url, "InterceptedRequest.headers": lambda: paused.headers,
        "InterceptedRequest.resource_type": lambda: paused.resource_type,
        "NetworkInterceptor.wait": lambda: interceptor.wait(0),
    }
    wrong = []
    try:
        for name, call in calls.items():
            value = call()
            if not conforms(value, eval(returns[name], namespace)):
                wrong.append(f"{name} returned {value!r:.60}, the stub says {returns[name]}")
    finally:
        if paused is not None:
            paused.continue_request()
        loader.join(30)
        interceptor.stop()
        network.close()
        page.close()
    assert not wrong, "\n".join(wrong)
