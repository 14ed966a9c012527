"""Writes the results of one `make bench` into docs/benchmarks.md, between its
two markers, with the commit, machine and load they were measured at; the
rest of the page stays as it is.

    python benchmarks/write_docs.py --args "ARGS" --load-before "L1 L5 L15" DIRECTORY

DIRECTORY holds what tools/bench.sh collected: run.md (benchmarks/run.py
--markdown), parses.txt (benchmarks/parses.py) and lsp.md (benchmarks/lsp.py).
"""

import argparse
import sys
import time
from pathlib import Path

from run import loadavg, machine_info

PAGE = Path(__file__).resolve().parent.parent / "docs" / "benchmarks.md"
START = "<!-- The results of make bench: tools/bench.sh writes from here -->"
END = "<!-- to here. -->"


def results(directory: Path, args: str, load_before: str) -> str:
    info = machine_info()
    command = f'make bench BENCH_ARGS="{args}"' if args else "make bench"
    parts = [
        f"Measured {time.strftime('%Y-%m-%d')} by `{command}` at commit {info['commit']}, on "
        f"{info['nproc']} x {info['cpu']} (Linux {info['kernel']}), Python {info['python']}; load average "
        f"{load_before} before the run and {loadavg()} after it. On a shared machine the load moves the wall-clock "
        "figures most; the CPU-time ratios are taken within each round.",
        "",
        "### Lookup, update, cache and threads",
        "",
        (directory / "run.md").read_text(encoding="utf-8").rstrip(),
        "",
        "### Parsers started per job",
        "",
        "```text",
        (directory / "parses.txt").read_text(encoding="utf-8").rstrip(),
        "```",
        "",
        "### The language server",
        "",
        (directory / "lsp.md").read_text(encoding="utf-8").rstrip(),
    ]
    return "\n".join(parts) + "\n"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--args", default="", help="the arguments the run was given")
    parser.add_argument("--load-before", required=True)
    parser.add_argument("directory", type=Path)
    options = parser.parse_args(argv)
    page = PAGE.read_text(encoding="utf-8")
    if page.count(START) != 1 or page.count(END) != 1 or page.index(START) > page.index(END):
        raise SystemExit(f"error: {PAGE} lacks its markers, {START!r} then {END!r}")
    before, rest = page.split(START)
    _, after = rest.split(END)
    text = results(options.directory, options.args.strip(), options.load_before)
    PAGE.write_text(f"{before}{START}\n\n{text}\n{END}{after}", encoding="utf-8")
    print(f"wrote the results into {PAGE}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
