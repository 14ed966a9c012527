import textwrap

import pytest


@pytest.fixture
def manifest(tmp_path):
    """Writes manifest text (dedented) to a file and returns its path as a str."""

    def write(text, name="manifest.yaml"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return str(path)

    return write
