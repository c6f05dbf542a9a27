"""Every public class, method, property and function explains itself: help() is enough to use it."""

import inspect
import re

import pytest

import quorvale_rs

CLASSES = [getattr(quorvale_rs, n) for n in quorvale_rs.__all__ if isinstance(getattr(quorvale_rs, n), type)]
FUNCTIONS = [getattr(quorvale_rs, n) for n in quorvale_rs.__all__ if callable(getattr(quorvale_rs, n))
             and not isinstance(getattr(quorvale_rs, n), type)]
# Through getattr: a static method's entry in the class dict is its staticmethod wrapper.
MEMBERS = [(cls.__name__, name, getattr(cls, name)) for cls in CLASSES for name in vars(cls)
           if not name.startswith("_")]


def parameters(member):
    try:
        return [p for p in inspect.signature(member).parameters if p != "self"]
    except (TypeError, ValueError):  # a property
        return []


@pytest.mark.parametrize("owner, name, member", MEMBERS + [("", f.__name__, f) for f in FUNCTIONS],
                         ids=lambda v: v if isinstance(v, str) else "")
def test_member_is_documented(owner, name, member):
    doc = member.__doc__ or ""
    summary, _, rest = doc.partition("\n")
    signature = name + (str(inspect.signature(member)) if callable(member) else "")
    assert len(doc) > len(signature), f"{owner}.{name} says no more than its signature"
    assert summary.strip() and summary.rstrip().endswith((".", ")")), f"{owner}.{name}: {summary!r}"
    for p in parameters(member):  # every parameter has its own line under Args
        assert re.search(rf"^    {p}: \S", doc, re.M), f"{owner}.{name} does not explain {p}"
    if "Raises:" in doc:
        assert re.search(r"^    RuntimeError: ", doc, re.M) or "Error: " in doc


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_is_documented(cls):
    assert cls.__doc__ and len(cls.__doc__.split("\n", 1)[0]) > 20


def test_help_of_launch_and_of_the_browser_class_covers_every_keyword():
    keywords = parameters(quorvale_rs.Browser.launch)
    assert len(keywords) == 39
    listed = quorvale_rs.Browser.__doc__
    for k in keywords:
        assert re.search(rf"\b{k}=", listed), f"Browser's docstring does not list {k}"


def test_module_and_the_diff_functions_say_what_they_return():
    assert "RuntimeError" in quorvale_rs.__doc__ and "kind" in quorvale_rs.__doc__
    for f in (quorvale_rs.diff_text, quorvale_rs.diff_screenshot):
        assert "JSON text" in f.__doc__ and "dict" not in f.__doc__
    assert "Euclidean distance" in quorvale_rs.diff_screenshot.__doc__
    assert "255 x sqrt(3)" in quorvale_rs.diff_screenshot.__doc__
