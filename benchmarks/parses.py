#!/usr/bin/env python3
"""Counts how often each job parses the text with libyaml.

    python benchmarks/parses.py [--manifests N]

Each job runs in a fresh interpreter with benchmarks/parse_count.c preloaded
(built here with the C compiler), which counts every libyaml parser started
(yaml_parser_initialize), the module's and PyYAML's alike. The module's fast
paths are switched off first, so that every reading goes through libyaml and
is counted. The figure is the parsers started by the job alone: a run of the
same script that stops before the job is taken off.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

READERS = "".join(
    f"    r{i}:\n      model_name: model-{i}\n      device: cpu\n      consumer_group: g\n      log_level: INFO\n"
    for i in range(20))
SERVER = """\
  server_config:
    port: 3000
    management_port: 3001
    vertex_port: 3002
    openai_port: 3003
    snowflake_port: 3004
    internal_port: 3005
    heartbeat_check_interval: 5
    repository_path: /models
    enable_metrics: true
    allow_remote_images: false
    body_size_limit_bytes: 2097152
    echo: false
"""
MANIFEST = "# a deployment\ncorvane:\n" + SERVER + "  readers_config:\n" + READERS

# Each job: what it does, as Python run after the setup; {m} is a manifest,
# {d} a directory of manifests.
JOBS = {
    "lookup": "corvane_config.read_corvane_readers_config({m!r}, 'r7')",
    "update": "corvane_config.ReaderConfig(model_name='x', device='cpu', consumer_group='g')"
              ".add_to_manifest_yaml({m!r}, 'r7')",
    "set (in place)": "cli.main(['set', {m!r}, 'r7', 'log_level=DEBUG'])",
    "set --rewrite": "cli.main(['set', '--rewrite', {m!r}, 'r7', 'log_level=DEBUG'])",
    "check of one file": "cli.main(['check', {m!r}])",
    "check of a directory (N files)": "cli.main(['check', {d!r}])",
    "language server: a change": "a = lsp_.Analysis(text, lsp_.TextIndex(text)); a.manifest; "
                                 "a.raw_findings; a.root",
}

SETUP = """\
import contextlib, io, sys
from corvane_config_tools import _tools
_tools._set_fast_paths(False)
import corvane_config, corvane_config_tools as check
from corvane_config_tools import cli
try:
    from corvane_config_tools.lsp import server as lsp_
except ImportError:
    lsp_ = None
text = open({m!r}, encoding="utf-8").read()
"""


def build_counter(out: pathlib.Path) -> pathlib.Path:
    cc = os.environ.get("CC") or sysconfig.get_config_var("CC").split()[0] or "cc"
    if not shutil.which(cc):
        cc = "cc"
    library = out / "parse_count.so"
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(library), str(HERE / "parse_count.c"), "-ldl"],
                   check=True)
    return library


def count(counter: pathlib.Path, code: str, tmp: pathlib.Path) -> int:
    tally = tmp / "tally"
    tally.unlink(missing_ok=True)
    env = dict(os.environ, LD_PRELOAD=str(counter), PARSE_COUNT_FILE=str(tally))
    # The job's output (the command line's) is not shown.
    wrapped = "import contextlib, io\nwith contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):\n" + \
        textwrap.indent(code or "pass", "    ")
    subprocess.run([sys.executable, "-c", wrapped], env=env, check=True, cwd=tmp)
    return sum(int(line) for line in tally.read_text().split())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--manifests", type=int, default=5, help="manifests in the directory checked (default 5)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        tmp = pathlib.Path(name)
        counter = build_counter(tmp)
        manifest = tmp / "manifest.yaml"
        directory = tmp / "deploy"
        directory.mkdir()
        for i in range(args.manifests):
            (directory / f"m{i}.yaml").write_text(MANIFEST, encoding="utf-8")
        print(f"libyaml parsers started per job (fast paths off; {args.manifests} manifests in the directory):")
        for job, code in JOBS.items():
            if job.startswith("language server"):
                try:
                    import corvane_config_tools.lsp  # noqa: F401
                except ImportError:
                    print(f"  {job:<34} (the lsp extra is not installed)")
                    continue
            manifest.write_text(MANIFEST, encoding="utf-8")
            setup = SETUP.format(m=str(manifest))
            base = count(counter, setup, tmp)
            manifest.write_text(MANIFEST, encoding="utf-8")
            total = count(counter, setup + code.format(m=str(manifest), d=str(directory)), tmp)
            print(f"  {job:<34} {total - base}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
