#!/bin/sh
# Builds the module with the newest CPython 3.12+ found and shows a reader of
# the example manifest.
set -eu
cd "$(dirname "$0")/.."
. tools/lib.sh
newest_python
tools/install.sh "$python" ".venv/$version"
exec ".venv/$version/bin/python" examples/show_reader.py examples/manifest.yaml "${1:-reader1}"
