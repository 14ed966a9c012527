#!/bin/sh
# Builds and installs the module for every CPython 3.12+ on the machine and
# runs the whole test suite with each; then proves the wheels of make wheel
# (tools/test-wheel.sh: the suite against the installed wheel with the system
# libyaml hidden, the distributions, the typing) and runs the hardening checks
# (sanitizer build, bounded fuzzing, valgrind). QUICK=1 runs the suites alone.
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
if [ -z "${QUICK:-}" ]; then
    tools/test-wheel.sh || status=1
    tools/hardening.sh || status=1
fi
exit $status
