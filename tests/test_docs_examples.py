"""Every example of README.md and docs/*.md against what it shows: each
`$ corvane-config ...` and `$ python ...` command's real output (run on a copy
of examples/), each python block run, each pycon session run as a doctest.
`python tests/docs_examples.py --write` writes the commands' real outputs."""

import re
import subprocess
import tomllib

import pytest
from docs_examples import BIN, ROOT, every_example, pages, run, run_code, workspace

from corvane_config_tools import load_settings

EXAMPLES = every_example()

# The fenced blocks that are not run here, and why. The editors' own
# configurations need that editor (tests/test_lsp.py drives the server as
# each of them does, and tests/test_lsp_neovim.py drives Neovim itself).
NOT_RUN = {
    "text": "the figures of the last make bench, which writes them",
    "lua": "a Neovim configuration: needs Neovim",
    "json": "a VS Code settings file: needs VS Code",
    "elisp": "an Emacs configuration: needs Emacs",
}


def named(kind):
    return [pytest.param(example, id=example.name) for example in EXAMPLES if example.kind == kind]


@pytest.mark.parametrize("example", named("commands"))
def test_a_command_prints_what_the_page_shows(example, tmp_path):
    work = workspace(tmp_path)
    for command in example.commands:
        assert (command.text, run(command, work)) == (command.text, command.shown)


@pytest.mark.parametrize("example", named("python") + named("pycon"))
def test_a_python_example_runs_as_written(example, tmp_path):
    assert run_code(example, workspace(tmp_path)) == ""


@pytest.mark.parametrize("example", named("toml"))
def test_a_toml_example_reads(example, tmp_path):
    table = tomllib.loads(example.code)
    if "tool" in table:
        # Settings: a check of a manifest beside them takes them.
        (tmp_path / "pyproject.toml").write_text(example.code, encoding="utf-8")
        load_settings(tmp_path / "m.yaml")
    else:
        # Helix's languages.toml: runs the server as the other editors do.
        assert table["language-server"]["corvane-config"] == {"command": "corvane-config", "args": ["lsp"]}


def test_every_fenced_block_is_run_or_says_why_not():
    kinds = {example.kind for example in EXAMPLES}
    assert kinds - {"commands", "python", "pycon", "toml"} - set(NOT_RUN) == set()


def test_the_pages_show_commands_and_sessions():
    # The parser finds what the pages hold: the check's outputs, the edits, the
    # library's session.
    shown = {command.text for example in EXAMPLES for command in example.commands}
    assert {"corvane-config check examples/manifest-with-problems.yaml",
            "corvane-config set examples/manifest.yaml reader1 max_batch_size=16 --dry-run"} <= shown
    assert {example.page.relative_to(ROOT).as_posix() for example in EXAMPLES if example.kind == "pycon"} >= {
        "README.md"}


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize("command", ["check", "list", "get", "set", "add", "remove", "schema", "lsp"])
def test_the_command_line_page_names_every_option(command):
    result = subprocess.run([str(BIN / "corvane-config"), command, "--help"], capture_output=True, text=True)
    assert result.returncode == 0
    options = set(re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", result.stdout)) - {"-h", "--help"}
    assert options
    page = (ROOT / "docs" / "cli.md").read_text(encoding="utf-8")
    assert {option for option in options if not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", page)} == set()


@pytest.mark.parametrize("page", pages(), ids=lambda page: page.relative_to(ROOT).as_posix())
def test_every_link_of_a_page_leads_somewhere(page):
    text = page.read_text(encoding="utf-8")
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"\w+:", target):
            continue  # an address on the web
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(target)
        elif anchor:
            headings = re.findall(r"^#+ (.*)$", linked.read_text(encoding="utf-8"), re.MULTILINE)
            if anchor not in {slug(heading) for heading in headings}:
                broken.append(target)
    assert broken == []
