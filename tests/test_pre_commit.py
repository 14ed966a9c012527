"""The pre-commit hook, run by pre-commit itself on a repository of its own:
the configuration docs/cli.md shows, as written, and the hook this
repository offers."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import yaml
from manifests import READERS_HEAD

ROOT = Path(__file__).parent.parent
BIN = Path(sys.executable).parent

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="pre-commit needs git")

GOOD = READERS_HEAD + "    chat: {model_name: m, device: cuda, consumer_group: g}\n"
# A key like no field: a warning, which passes.
WARNED = READERS_HEAD + "    chat: {model_name: m, device: cuda, consumer_group: g, colour: red}\n"
BROKEN = READERS_HEAD + "    chat: {model_name: m, device: gpu, consumer_group: g}\n"


def readme_configs():
    """The .pre-commit-config.yaml files docs/cli.md shows: the one that
    names this repository, then the local one."""
    page = (ROOT / "docs" / "cli.md").read_text(encoding="utf-8")
    section = page[page.index("\n## pre-commit\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"\n\n((?:    .*\n|\n)+)", section)
    return [textwrap.dedent(block).strip() + "\n" for block in blocks if block.lstrip().startswith("repos:")]


def readme_config():
    """The local configuration docs/cli.md shows."""
    return readme_configs()[1]


def offered_hook():
    (hook,) = yaml.safe_load((ROOT / ".pre-commit-hooks.yaml").read_text(encoding="utf-8"))
    return hook


@pytest.fixture
def repository(tmp_path):
    """A git repository with the documented configuration, and a way to run
    pre-commit on every file of it."""
    work = tmp_path / "work"
    work.mkdir()
    env = {**os.environ, "PATH": f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}",
           "PRE_COMMIT_HOME": str(tmp_path / "cache"), "NO_COLOR": "1"}
    env.pop("FORCE_COLOR", None)
    subprocess.run(["git", "init", "-q", str(work)], check=True, env=env)
    (work / ".pre-commit-config.yaml").write_text(readme_config(), encoding="utf-8")

    def run(files):
        for name, text in files.items():
            (work / name).parent.mkdir(parents=True, exist_ok=True)
            (work / name).write_text(text, encoding="utf-8")
        subprocess.run(["git", "add", "-A"], cwd=work, check=True, env=env)
        result = subprocess.run([str(BIN / "pre-commit"), "run", "--all-files", "--color", "never"], cwd=work,
                                capture_output=True, text=True, env=env)
        return result.returncode, result.stdout + result.stderr

    return run


def test_the_readme_configuration_is_the_offered_hook():
    (repo,) = yaml.safe_load(readme_config())["repos"]
    (hook,) = repo["hooks"]
    offered = offered_hook()
    # The same hook, run from the tool installed beside the repository's own
    # tools instead of an environment pre-commit builds.
    assert repo["repo"] == "local"
    assert {**hook, "language": offered["language"], "description": offered["description"]} == offered
    assert hook["language"] == "system"


@pytest.mark.skipif(not (ROOT / ".git").exists(), reason="the hook is installed from a clone of the repository")
def test_the_readme_configuration_that_names_the_repository_installs_the_hook(tmp_path):
    # The documented first configuration, with the URL and commit of a clone:
    # pre-commit builds the package in an environment of its own, in a fresh
    # repository whose PATH holds no corvane-config.
    clone = tmp_path / "corvane-config"
    subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
    commit = subprocess.run(["git", "-C", str(clone), "rev-parse", "HEAD"], check=True, capture_output=True,
                            text=True).stdout.strip()
    config = yaml.safe_load(readme_configs()[0])
    (repo,) = config["repos"]
    assert repo["hooks"] == [{"id": offered_hook()["id"]}]
    repo.update(repo=str(clone), rev=commit)
    work = tmp_path / "work"
    subprocess.run(["git", "init", "-q", str(work)], check=True)
    (work / ".pre-commit-config.yaml").write_text(yaml.safe_dump(config), encoding="utf-8")
    (work / "deploy").mkdir()
    (work / "deploy/prod.yaml").write_text(GOOD, encoding="utf-8")
    (work / "deploy/broken.yaml").write_text(BROKEN, encoding="utf-8")
    env = {**os.environ, "PATH": os.pathsep.join(p for p in ("/usr/local/bin", "/usr/bin", "/bin")),
           "PRE_COMMIT_HOME": str(tmp_path / "cache"), "NO_COLOR": "1"}
    env.pop("FORCE_COLOR", None)
    env.pop("VIRTUAL_ENV", None)
    assert shutil.which("corvane-config", path=env["PATH"]) is None
    subprocess.run(["git", "add", "-A"], cwd=work, check=True, env=env)
    result = subprocess.run([str(BIN / "pre-commit"), "run", "--all-files", "--color", "never"], cwd=work,
                            capture_output=True, text=True, env=env)
    output = result.stdout + result.stderr
    assert result.returncode == 1, output
    assert re.search(r"^corvane-config check\.+Failed$", output, re.MULTILINE), output
    assert re.search(r"^deploy/broken\.yaml:\d+:\d+: error: .* \[CV301\]$", output, re.MULTILINE), output
    assert "1 error, 0 warnings; 2 files checked" in output


@pytest.mark.parametrize("config", ["manifest", "config"])
def test_pre_commit_takes_the_files(config, tmp_path):
    path = ROOT / ".pre-commit-hooks.yaml" if config == "manifest" else tmp_path / "config.yaml"
    if config == "config":
        path.write_text(readme_config(), encoding="utf-8")
    result = subprocess.run([str(BIN / "pre-commit"), f"validate-{config}", str(path)], capture_output=True,
                            text=True)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_the_hook_passes_good_manifests_and_shows_warnings(repository):
    status, output = repository({
        # Manifests whatever their name; YAML files that are none are skipped.
        "deploy/prod.yaml": GOOD,
        "staging.yml": WARNED,
        ".github/workflows/ci.yml": "on: push\njobs: {}\n",
    })
    assert status == 0, output
    assert re.search(r"^corvane-config check\.+Passed$", output, re.MULTILINE)
    assert "staging.yml:" in output and "warning:" in output and "[CV202]" in output
    assert "1 warning; 2 files checked" in output


def test_the_hook_fails_on_an_error(repository):
    status, output = repository({"deploy/prod.yaml": GOOD, "deploy/broken.yaml": BROKEN})
    assert status == 1
    assert re.search(r"^corvane-config check\.+Failed$", output, re.MULTILINE)
    assert re.search(r"^deploy/broken\.yaml:\d+:\d+: error: .* \[CV301\]$", output, re.MULTILINE)
    assert "1 error, 0 warnings; 2 files checked" in output
