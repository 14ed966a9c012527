#!/bin/sh
# tools/install.sh PYTHON VENV [WHAT...]: makes VENV with PYTHON (once), with
# the pip pinned here, and installs WHAT into it (pip arguments; by default the
# package from this tree with the test dependency group), rebuilding what
# changed.
set -eu
python=$1
venv=$2
shift 2
[ $# -gt 0 ] || set -- --group test .
cd "$(dirname "$0")/.."
tools/deps.sh
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
# Dependency groups need pip 25.1 or later.
"$venv/bin/python" -m pip install -q --disable-pip-version-check pip==26.0.1
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"
