"""Writes the real output of `corvane-config check` into the README, under
each `$ corvane-config check ... examples/manifest-with-problems.yaml` line
(what follows a `| jq 'PATH'` is the part of the JSON that PATH names).
tests/test_check_cli.py requires the README to hold what this writes.

    .venv/3.13/bin/python tools/readme_check_output.py
"""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
COMMAND = re.compile(r"^    \$ corvane-config (check .*examples/manifest-with-problems\.yaml)(?: \| jq '([^']*)')?$")


def jq(value, path):
    """The part of `value` that a jq path of keys and indexes (.runs[0].results[0]) names."""
    for key, index in re.findall(r"\.(\w+)|\[(\d+)\]", path):
        value = value[key] if key else value[int(index)]
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def output(arguments, path):
    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "NO_COLOR")}
    tool = Path(sys.executable).parent / "corvane-config"
    result = subprocess.run([str(tool), *arguments.split()], capture_output=True, text=True, cwd=ROOT, env=env)
    return jq(json.loads(result.stdout), path) if path else result.stdout


def main():
    readme = ROOT / "README.md"
    lines = readme.read_text(encoding="utf-8").splitlines(keepends=True)
    out = []
    at = 0
    while at < len(lines):
        line = lines[at]
        out.append(line)
        at += 1
        match = COMMAND.match(line.rstrip("\n"))
        if match:
            # The shown output: the indented lines (or a placeholder) that follow.
            while at < len(lines) and (lines[at].startswith("    ") or lines[at].startswith("OUTPUT_")):
                at += 1
            out += ["    " + shown + "\n" for shown in output(*match.groups()).splitlines()]
    readme.write_text("".join(out), encoding="utf-8")


if __name__ == "__main__":
    main()
