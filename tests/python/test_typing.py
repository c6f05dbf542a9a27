"""The type stub against the module (stubtest), and the README's example and the demo against
the stub (mypy), which must also catch the mistakes a stub is there for."""

import os
import subprocess
import sys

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
