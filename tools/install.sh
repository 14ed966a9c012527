#!/bin/sh
# tools/install.sh PYTHON VENV: makes VENV with PYTHON (once) and installs the
# package with its test dependencies into it, rebuilding what changed.
set -eu
python=$1
venv=$2
cd "$(dirname "$0")/.."
tools/deps.sh
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check ".[test]"
