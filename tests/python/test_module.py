import quorvale_rs


def test_version():
    assert quorvale_rs.__version__ == quorvale_rs.version() == "0.1.7"
    assert quorvale_rs.__all__[:2] == ["__version__", "version"]
