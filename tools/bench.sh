#!/bin/sh
# tools/bench.sh [ARGS]: builds the module with the newest CPython 3.12+ into
# .venv/bench-VERSION, with PyYAML and the lsp extra beside it, and runs
# benchmarks/run.py ARGS there (see benchmarks/run.py --help), then the
# parse counts of benchmarks/parses.py and the language server's
# benchmarks/lsp.py (LSP_ARGS, if set, are its arguments). It writes their
# tables into docs/benchmarks.md, between the page's markers, with the
# commit, machine and load (benchmarks/write_docs.py). The floor programs
# need a C compiler and libyaml's headers, which tools/deps.sh installs.
set -eu
cd "$(dirname "$0")/.."
. tools/lib.sh
tools/deps.sh
newest_python
venv=".venv/bench-$version"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
fi
# Its own build directory, so that a test build running at the same time is
# left alone.
"$venv/bin/python" -m pip install -q --disable-pip-version-check \
    --config-settings=build-dir="build/bench/{wheel_tag}" ".[lsp]" pyyaml
out=benchmarks/out/results
mkdir -p "$out"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$venv/bin/python" benchmarks/run.py "$@" --markdown "$out/run.md"
"$venv/bin/python" benchmarks/parses.py > "$out/parses.txt"
cat "$out/parses.txt"
# shellcheck disable=SC2086 # LSP_ARGS are words
"$venv/bin/python" benchmarks/lsp.py ${LSP_ARGS:-} > "$out/lsp.md"
cat "$out/lsp.md"
"$venv/bin/python" benchmarks/write_docs.py --args "$*" --load-before "$load_before" "$out"
