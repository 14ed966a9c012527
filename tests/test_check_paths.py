"""corvane_config_tools.check_paths, the API under `corvane-config check`:
its settings, the files it reports and the callback for each file checked.
Its inputs as the command line gives them are in test_check_cli.py."""

import os

import pytest
from manifests import READERS_HEAD

from corvane_config_tools import Settings, SettingsError, check_paths

UNKNOWN_KEY = READERS_HEAD + "    r1: {model_name: m, device: cuda, consumer_group: g, colour: red}\n"


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """Two projects, one of which makes warnings errors, and a YAML file that is no manifest."""
    for project, table in (("strict", "strict = true"), ("plain", None)):
        (tmp_path / project).mkdir()
        if table:
            (tmp_path / project / "pyproject.toml").write_text(f"[tool.corvane-config]\n{table}\n",
                                                               encoding="utf-8")
        (tmp_path / project / "m.yaml").write_text(UNKNOWN_KEY, encoding="utf-8")
    (tmp_path / "plain" / "ci.yml").write_text("jobs: {}\n", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def severities(findings):
    return [(f.file, f.code, f.severity) for f in findings]


@pytest.mark.parametrize(
    "settings, expected",
    [
        # Each file's nearest pyproject.toml.
        (None, [("strict/m.yaml", "CV202", "error"), ("plain/m.yaml", "CV202", "warning")]),
        # The same settings for every file.
        (Settings(), [("strict/m.yaml", "CV202", "warning"), ("plain/m.yaml", "CV202", "warning")]),
        (Settings.of(ignore=["unknown-key"]), []),
        # A function of the file's path.
        (lambda path: Settings(strict=path.startswith("plain")),
         [("strict/m.yaml", "CV202", "warning"), ("plain/m.yaml", "CV202", "error")]),
    ],
    ids=["nearest-pyproject", "settings", "ignore", "function"],
)
def test_settings(tree, settings, expected):
    assert severities(check_paths(["strict", "plain"], settings)) == expected


def test_files_checked_and_skipped(tree):
    checked = []
    findings = check_paths(["plain", "plain/ci.yml", os.fsdecode(b"plain/\xff.yaml")], on_file=checked.append)
    # The file that is no manifest is skipped in the directory, checked when named.
    assert checked == ["plain/m.yaml", "plain/ci.yml", "plain/\\xff.yaml"]
    assert [(f.file, f.code) for f in findings if f.code.startswith("CV4")] == [
        ("plain/\\xff.yaml", "CV402"), ("plain/\\xff.yaml", "CV401")]
    checked.clear()
    check_paths(["plain/ci.yml", "plain/m.yaml"], manifests_only=True, on_file=checked.append)
    assert checked == ["plain/m.yaml"]


def test_bad_settings_raise(tree):
    (tree / "plain" / "pyproject.toml").write_text("[tool.corvane-config]\nselect = [\"CV999\"]\n",
                                                   encoding="utf-8")
    with pytest.raises(SettingsError, match="pyproject.toml: \\[tool.corvane-config\\]: no finding code"):
        check_paths(["plain"])
    # The settings given are used as they are.
    assert severities(check_paths(["plain/m.yaml"], Settings())) == [("plain/m.yaml", "CV202", "warning")]
