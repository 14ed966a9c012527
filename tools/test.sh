#!/bin/sh
# Builds and installs the module for every CPython 3.12+ on the machine and
# runs the whole test suite with each, and so with CPython 3.14 and 3.15 in a
# Debian forky root (tools/forky-root.sh) where the machine lacks them; then
# proves the wheels of make wheel
# (tools/test-wheel.sh: the suite against the installed wheel with the system
# libyaml hidden, the distributions, the typing) and runs the hardening checks
# (sanitizer builds, bounded fuzzing, valgrind). Each suite is spread over the
# cores (pytest-xdist). QUICK=1 runs the suite alone, for the newest CPython.
set -eu
cd "$(dirname "$0")/.."
. tools/lib.sh

# The suite spreads over the cores this process may use (nproc, which heeds
# taskset), each test file's cases over pytest-xdist's workers.
workers=$(nproc 2>/dev/null || echo 1)

# In the forky root (tools/forky-root.sh) the environments are
# .venv/forky-VERSION/, apart from any of the machine's own.
suite() {
    echo "== Python $1 ($2)${CORVANE_IN_FORKY:+, in the forky root}"
    venv=.venv/${CORVANE_IN_FORKY:+forky-}$1
    tools/install.sh "$2" "$venv"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests -n "$workers"
}

status=0
if [ -n "${QUICK:-}" ]; then
    newest_python
    suite "$version" "$python" || status=1
    exit $status
fi
# tools/test.sh --suites: the suites alone, for every CPython found (run so
# in the forky root).
if [ "${1:-}" = --suites ]; then
    tools/find-pythons.sh >/dev/null 2>&1 || { echo "== no CPython 3.12+ left to test here"; exit 0; }
    each_python suite || status=1
    exit $status
fi
each_python suite || status=1
# CPython 3.14 and 3.15, where the machine lacks them.
in_forky tools/test.sh --suites || status=1
tools/test-wheel.sh || status=1
tools/hardening.sh || status=1
exit $status
