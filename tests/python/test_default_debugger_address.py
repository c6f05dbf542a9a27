import inspect

import quorvale_rs


def test_listed_after_version():
    assert quorvale_rs.__all__[:3] == ["__version__", "version", "default_debugger_address"]
    assert str(inspect.signature(quorvale_rs.default_debugger_address)) == "()"


def test_ignores_ini_file_and_environment(tmp_path, monkeypatch):
    (tmp_path / "xq_configs.ini").write_text(
        "[chromium_options]\naddress = 127.0.0.1:9444\nauto_port = true\n", encoding="utf-8"
    )
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QUORVALE_BROWSER_PATH", "/nonexistent/browser")
    assert quorvale_rs.default_debugger_address() == "127.0.0.1:9222"
