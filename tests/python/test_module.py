import inspect

import pytest

import quorvale_rs

ORDER = [
    "__version__", "version", "default_debugger_address", "diff_text", "diff_screenshot",
    "Browser", "Page", "Element", "Frame", "ShadowRoot", "Session", "Response", "Document",
    "DocumentElement", "NetworkListener", "NetworkPacket", "NetworkRequest", "NetworkResponse",
    "NetworkInterceptor", "InterceptedRequest",
]
CLASSES = [n for n in ORDER[5:] if hasattr(quorvale_rs, n)]


def test_version():
    assert quorvale_rs.__version__ == quorvale_rs.version() == "0.1.7"
    assert inspect.signature(quorvale_rs.version) == inspect.Signature()


def test_all_follows_the_fixed_order():
    names = quorvale_rs.__all__
    assert names == [n for n in ORDER if n in names]
    assert names[:2] == ["__version__", "version"]
    for n in names:
        assert hasattr(quorvale_rs, n)


@pytest.mark.parametrize("name", CLASSES)
def test_class_traits(name):
    cls = getattr(quorvale_rs, name)
    assert cls.__module__ == "quorvale_rs"
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name != "Session":
        with pytest.raises(TypeError):
            cls()
    for member in vars(cls).values():
        if callable(member) and getattr(member, "__text_signature__", None) is not None:
            inspect.signature(member)  # every method's docstring carries a usable signature


def test_session_instance_takes_no_attributes():
    if not hasattr(quorvale_rs, "Session"):
        pytest.skip("Session not built yet")
    s = quorvale_rs.Session()
    with pytest.raises(AttributeError):
        s.anything = 1


def test_panic_exception_is_reachable_but_not_exported():
    panic = quorvale_rs.PanicException
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert "PanicException" not in quorvale_rs.__all__
