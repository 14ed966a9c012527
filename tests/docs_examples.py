"""The examples of README.md and docs/*.md, found and run.

A command example is an indented block (four spaces) of one or more lines
`$ corvane-config ARGS` or `$ python ARGS`, each followed by what it prints
(standard output and standard error as a terminal shows them); after
`| jq 'PATH'` only the part of the JSON output that PATH names. The commands
of one block run one after another in a directory of their own that holds a
copy of `examples/`, so an edit changes the copy, and the next block starts
from the shipped manifests again.

A fenced block of `python` is run as written, and one of `pycon` (a session
with `>>>` prompts) as a doctest, each in such a directory too.

    python tests/docs_examples.py --write   # writes the real outputs into the files
"""

import doctest
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent

PROMPT = re.compile(r"^    \$ (corvane-config|python) (.*?)(?: \| jq '([^']*)')?$")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def pages() -> list[Path]:
    """The README and every page of docs/."""
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


@dataclass
class Command:
    program: str
    arguments: str
    jq: str | None
    shown: str  # the output shown, without its indentation
    line: int  # of the prompt, 1-based
    end: int  # the index of the line after the shown output, 0-based

    @property
    def text(self) -> str:
        return f"{self.program} {self.arguments}" + (f" | jq '{self.jq}'" if self.jq else "")


@dataclass
class Example:
    """A block of commands with their output, or a fenced block of code."""
    page: Path
    line: int
    kind: str  # "commands", or the fence's language
    commands: list[Command]
    code: str = ""

    @property
    def name(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def examples(page: Path) -> list[Example]:
    text = page.read_text(encoding="utf-8")
    found = []
    lines = text.splitlines(keepends=True)
    at = 0
    block = None
    while at < len(lines):
        match = PROMPT.match(lines[at].rstrip("\n"))
        if not match:
            block = None
            at += 1
            continue
        start = at
        at += 1
        while at < len(lines) and lines[at].startswith("    ") and not PROMPT.match(lines[at].rstrip("\n")):
            at += 1
        shown = "".join(line.removeprefix("    ") for line in lines[start + 1:at])
        command = Command(match[1], match[2], match[3], shown, start + 1, at)
        if block is None:
            block = Example(page, start + 1, "commands", [])
            found.append(block)
        block.commands.append(command)
    for match in FENCE.finditer(text):
        found.append(Example(page, text.count("\n", 0, match.start()) + 1, match[1], [], match[2]))
    return sorted(found, key=lambda example: example.line)


def every_example() -> list[Example]:
    return [example for page in pages() for example in examples(page)]


def workspace(directory: Path) -> Path:
    """A directory to run an example in: a copy of examples/."""
    shutil.copytree(ROOT / "examples", directory / "examples")
    return directory


def environment() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "NO_COLOR")}
    env["PATH"] = f"{BIN}{os.pathsep}{env.get('PATH', '')}"
    return env


def jq(value, path: str) -> str:
    """The part of `value` that a jq path of keys and indexes (.runs[0].results[0]) names."""
    for key, index in re.findall(r"\.(\w+)|\[(\d+)\]", path):
        value = value[key] if key else value[int(index)]
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def run(command: Command, directory: Path) -> str:
    """What the command prints, run in `directory`."""
    program = str(BIN / "corvane-config") if command.program == "corvane-config" else sys.executable
    arguments = [program, *shlex.split(command.arguments)]
    if command.jq:
        result = subprocess.run(arguments, capture_output=True, text=True, cwd=directory, env=environment())
        return jq(json.loads(result.stdout), command.jq)
    return subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=directory,
                          env=environment()).stdout


def run_code(example: Example, directory: Path) -> str:
    """Runs a python or pycon block in `directory`; a doctest's report of what differed, or ''."""
    here = os.getcwd()
    os.chdir(directory)
    try:
        if example.kind == "python":
            exec(compile(example.code, example.name, "exec"), {"__name__": "__example__"})
            return ""
        test = doctest.DocTestParser().get_doctest(example.code, {}, example.name, str(example.page), example.line)
        report = []
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test, out=report.append, clear_globs=True)
        return "".join(report)
    finally:
        os.chdir(here)


def write(directory: Path) -> None:
    """Writes each command's real output into the pages, under its prompt."""
    for page in pages():
        lines = page.read_text(encoding="utf-8").splitlines(keepends=True)
        changes = []
        for number, example in enumerate(examples(page)):
            if example.kind != "commands":
                continue
            work = workspace(directory / f"{page.stem}-{number}")
            for command in example.commands:
                changes.append((command.line, command.end, run(command, work)))
        for line, end, output in reversed(changes):
            lines[line:end] = ["    " + shown + "\n" for shown in output.splitlines()]
        page.write_text("".join(lines), encoding="utf-8")


if __name__ == "__main__":
    import tempfile

    if sys.argv[1:] != ["--write"]:
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory() as directory:
        write(Path(directory))
