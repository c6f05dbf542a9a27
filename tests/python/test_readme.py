"""The README's example runs as written, against a fixture page in place of its local server."""

import contextlib
import io
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")


def taste_block():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## A taste", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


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
