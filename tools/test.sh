#!/bin/sh
# Builds and installs the module for every CPython 3.12+ on the machine and
# runs the whole test suite with each, then the hardening checks (sanitizer
# build, bounded fuzzing, valgrind). QUICK=1 leaves the hardening out.
set -eu
cd "$(dirname "$0")/.."
pythons=$(tools/find-pythons.sh)
status=0
newline='
'
IFS=$newline
for found in $pythons; do
    unset IFS
    version=${found%% *} python=${found#* }
    venv=".venv/$version"
    echo "== Python $version ($python)"
    tools/install.sh "$python" "$venv"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests || status=1
done
[ -n "${QUICK:-}" ] || tools/hardening.sh || status=1
exit $status
