"""The build's own checks: no co_return inside a loop of its coroutine, and no include cycle
between the folders of src/ however an include names its file."""

import importlib.machinery
import importlib.util
import os

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def load(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(SCRIPTS, name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


CO_RETURNS = [
    ("braced loop body", "for (;;) {\n  if (x) co_return 1;\n}", [2]),
    ("range loop over a braced list", "for (auto* c : {&a, &b}) {\n  co_return 1;\n}", [2]),
    ("one-statement body", "while (more())\n  if (x) co_return 1;", [2]),
    ("else of a one-statement body", "for (x : y) if (a) { b(); } else co_return 1;", [1]),
    ("do body, return after its while", "do {\n  co_return 1;\n} while (x);\nco_return 2;", [2]),
    ("after the loop", "for (;;) {\n  if (x) break;\n}\nco_return 1;", []),
    ("after a one-statement loop", "for (x : y) f(x);\nco_return 1;", []),
    ("after a braced initialiser", "for (x : y) v = T{x};\nco_return 1;", []),
    ("in a lambda made in a loop", "for (;;) {\n  auto f = [&]() -> Task<int> { co_return 1; };\n}", []),
    ("in a template lambda made in a loop", "for (;;) {\n  auto f = []<class T>(T t) -> Task<T> { co_return t; };\n}", []),
    ("in a loop of a lambda", "auto f = [] {\n  for (;;) co_return 1;\n};", [2]),
    ("in comments and literals", 'for (;;) {\n  // co_return\n  s = "co_return"; /* co_return */\n}', []),
]


@pytest.mark.parametrize("code, lines", [c[1:] for c in CO_RETURNS], ids=[c[0] for c in CO_RETURNS])
def test_co_return_inside_a_loop_is_found(code, lines):
    check = load("check-co-return")
    assert check.violations("Task<int> f() {\n" + code + "\n}") == [n + 1 for n in lines]


def test_the_sources_have_no_co_return_inside_a_loop():
    assert load("check-co-return").main([]) == 0


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


@pytest.mark.parametrize("include", ['"../b/y.hpp"', '"b/y.hpp"', "<b/y.hpp>"])
def test_an_include_cycle_is_found_however_the_include_names_the_file(tmp_path, include):
    layers = load("check-layers")
    write(tmp_path, "a/x.hpp", f"#include {include}\n")
    write(tmp_path, "b/y.hpp", '#include "../a/x.hpp"\n')
    assert layers.cycles(layers.graph(str(tmp_path))) == [["a", "b"]]


def test_a_quoted_include_is_first_looked_for_beside_its_file(tmp_path):
    layers = load("check-layers")
    write(tmp_path, "a/x.hpp", '#include "y.hpp"\n')  # a/y.hpp, not the y.hpp of src/
    write(tmp_path, "a/y.hpp", "")
    write(tmp_path, "y.hpp", '#include "a/x.hpp"\n')
    assert layers.graph(str(tmp_path))["a"] == {}
    assert layers.cycles(layers.graph(str(tmp_path))) == []
