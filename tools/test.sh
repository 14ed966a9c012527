#!/bin/sh
# Builds and installs the module for every CPython 3.12+ on the machine and
# runs the whole test suite with each; then proves the wheels of make wheel
# (tools/test-wheel.sh: the suite against the installed wheel with the system
# libyaml hidden, the distributions, the typing) and runs the hardening checks
# (sanitizer builds, bounded fuzzing, valgrind). QUICK=1 runs the suite alone,
# for the newest CPython, spread over the machine's cores (pytest-xdist).
set -eu
cd "$(dirname "$0")/.."
. tools/lib.sh

suite() {
    echo "== Python $1 ($2)"
    tools/install.sh "$2" ".venv/$1"
    ".venv/$1/bin/python" -m pytest -q -p no:cacheprovider tests ${QUICK:+-n auto}
}

status=0
if [ -n "${QUICK:-}" ]; then
    newest_python
    suite "$version" "$python" || status=1
    exit $status
fi
each_python suite || status=1
if [ -z "${QUICK:-}" ]; then
    tools/test-wheel.sh || status=1
    tools/hardening.sh || status=1
fi
exit $status
