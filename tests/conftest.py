"""The fixtures the tests share. Shared constants and helpers are in
manifests.py (manifest texts and field lists) and children.py (forked
children)."""

import os
import shutil
import tempfile
import textwrap

import pytest

from children import give_to_child
from manifests import reader_yaml


def pytest_addoption(parser):
    parser.addoption("--without-fast-paths", action="store_true",
                     help="the module's calls in this process go through libyaml alone (no scanner of common "
                          "manifests, no direct writer); processes that the tests start keep them")


def pytest_configure(config):
    if config.getoption("--without-fast-paths"):
        from corvane_config_tools import _tools

        _tools._set_fast_paths(False)


@pytest.fixture
def manifest(tmp_path):
    """Writes manifest text (dedented) to a file and returns its path as a str."""

    def write(text, name="manifest.yaml"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return str(path)

    return write


@pytest.fixture
def load_reader(tmp_path):
    """Builds a ReaderConfig with any of the twenty fields set, by reading it from a manifest.

    The keyword constructor sets only eight fields and accepts only two devices,
    so records with other contents have to come from a manifest.
    """
    import corvane_config

    def load(**fields):
        fields.setdefault("model_name", "m")
        fields.setdefault("device", "cuda")
        fields.setdefault("consumer_group", "g")
        path = tmp_path / "source-manifest.yaml"
        path.write_text(
            "corvane:\n  server_config: {}\n  readers_config:\n    r:\n" + reader_yaml(fields, 6),
            encoding="utf-8",
        )
        return corvane_config.read_corvane_readers_config(str(path), "r")

    return load


@pytest.fixture
def user_dir():
    """A directory under /tmp that the child's user can reach, owned by that user."""
    path = tempfile.mkdtemp(prefix="corvane-test-", dir="/tmp")
    os.chmod(path, 0o755)
    give_to_child(path)
    yield path
    os.chmod(path, 0o755)
    shutil.rmtree(path)


@pytest.fixture
def reader():
    """A reader for updates, as the keyword constructor makes it."""
    from corvane_config import ReaderConfig

    return ReaderConfig(model_name="m", device="cpu")
