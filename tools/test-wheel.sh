#!/bin/sh
# tools/test-wheel.sh: proves what `make wheel` writes (run by make test).
# Runs tools/wheel.sh, then for every CPython 3.12+ found installs the
# repaired wheel into a fresh virtual environment and, with the system libyaml
# hidden (tools/without-libyaml.sh), requires there that the module is the
# installed one and uses the libyaml inside the wheel, through an update and a
# lookup (tools/wheel_probe.py). With the newest Python, in the same hiding,
# it then runs the whole test suite against the installed package (a copy of
# tests/ outside the source tree, under python -I, so nothing of the tree can
# be imported) and the checks of checks/: the distributions (with auditwheel
# show: each wheel within its manylinux tag, its modules needing glibc alone),
# the build's messages, and the typing (mypy, pyright, stubtest). Last, the
# aarch64 wheels of Python 3.13 and 3.15 get the probe under emulation
# (qemu-user, Debian's arm64 CPython); the other aarch64 wheels are checked,
# not run.
#
# CPython 3.14 and 3.15, where the machine lacks them, are proven in the
# Debian forky root (tools/forky-root.sh), by `tools/test-wheel.sh --here`
# there: for each, the wheel installed into a fresh environment gets the
# probe and the whole suite, with the system libyaml hidden; and into another
# fresh environment, where neither a compiler nor libyaml's header can be
# used (tools/without-libyaml.sh --no-build-tools), pip installs
# corvane-config from dist/ alone (the sdist beside the wheels, but no index
# to fetch a build backend from), which it can only do from the wheel, and
# the probe runs there too.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/lib.sh
workers=$(nproc 2>/dev/null || echo 1)

# forky_proof VERSION PYTHON: the proof of the wheel of PYTHON in the root.
forky_proof() {
    version=$1 python=$2
    tag=cp$(echo "$version" | tr -d .)
    wheel=$(ls dist/corvane_config-*-"$tag-$tag"-*_$(uname -m).whl)
    venv="$root/build/wheels/forky-test-$version"
    rm -rf "$venv"
    tools/install.sh "$python" "$venv" "$wheel" --group test
    echo "== the installed wheel, Python $version, in the forky root: $wheel"
    (cd / && "$root/tools/without-libyaml.sh" "$venv/bin/python" -I "$root/tools/wheel_probe.py") || return 1
    echo "== the test suite against the installed wheel, Python $version, in the forky root"
    work="$root/build/wheels/forky-suite-$version"
    rm -rf "$work"
    mkdir -p "$work"
    # The tests, and the files of the tree that they read (no code).
    cp -R tests examples README.md docs .pre-commit-hooks.yaml "$work/"
    (cd "$work" && "$root/tools/without-libyaml.sh" \
        "$venv/bin/python" -I -m pytest -q -p no:cacheprovider tests -n "$workers") || return 1

    echo "== pip install corvane-config from dist/ into a fresh environment of Python $version," \
         "with no compiler and no libyaml to build with"
    bare="$root/build/wheels/forky-bare-$version"
    rm -rf "$bare"
    "$python" -m venv "$bare"
    (cd / && "$root/tools/without-libyaml.sh" --no-build-tools sh -c '
        for tool in cc c++ gcc g++; do
            if "$tool" --version >/dev/null 2>&1; then echo "error: $tool still runs" >&2; exit 1; fi
        done
        "$1/bin/python" -m pip install -q --disable-pip-version-check --no-index --find-links "$2" corvane-config &&
            "$1/bin/python" -I "$3"' sh "$bare" "$root/dist" "$root/tools/wheel_probe.py") || return 1
}

status=0
if [ "${1:-}" = --here ]; then
    each_python forky_proof || status=1
    exit $status
fi

tools/wheel.sh
pythons=$(tools/find-pythons.sh)
newest=$(printf '%s\n' "$pythons" | head -n 1)
newline='
'
IFS=$newline
for found in $pythons; do
    unset IFS
    version=${found%% *} python=${found#* }
    tag=cp$(echo "$version" | tr -d .)
    wheel=$(ls dist/corvane_config-*-"$tag-$tag"-*_$(uname -m).whl)
    venv="$root/build/wheels/test-$version"
    rm -rf "$venv"
    if [ "$found" = "$newest" ]; then
        tools/install.sh "$python" "$venv" "$wheel" --group test --group typing --group cmake --group build
    else
        tools/install.sh "$python" "$venv" "$wheel"
    fi
    echo "== the installed wheel, Python $version: $wheel"
    (cd / && "$root/tools/without-libyaml.sh" "$venv/bin/python" -I "$root/tools/wheel_probe.py") || status=1
    [ "$found" = "$newest" ] || continue

    echo "== the test suite and the checks against the installed wheel, Python $version"
    work="$root/build/wheels/suite"
    rm -rf "$work"
    mkdir -p "$work"
    # The tests, and the files of the tree that they read (no code).
    cp -R tests examples README.md docs .pre-commit-hooks.yaml "$work/"
    (cd "$work" && "$root/tools/without-libyaml.sh" \
        "$venv/bin/python" -I -m pytest -q -p no:cacheprovider tests -n "$workers") || status=1
    (cd "$work" && CORVANE_DIST="$root/dist" "$root/tools/without-libyaml.sh" \
        "$venv/bin/python" -I -m pytest -q -p no:cacheprovider "$root/checks") || status=1
done

# The aarch64 wheels of the Pythons that can be emulated here
# (tools/aarch64-python.sh): 3.13's, and the newest's, 3.15 (from forky),
# where make wheel made it. Each is installed as pip picks it for an aarch64
# machine with glibc 2.28 (which takes the manylinux tags of glibc 2.17 to
# 2.28), and probed as above.
aarch64_probe() {
    found=$(tools/aarch64-python.sh "$@")
    version=${found%% *} python=${found#* }
    tag=cp$(echo "$version" | tr -d .)
    wheel=$(ls dist/corvane_config-*-"$tag-$tag"-*_aarch64.whl)
    echo "== the aarch64 wheel, Python $version under qemu-aarch64: $wheel"
    site=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
    rm -rf "$site"
    set --
    for minor in $(seq 17 28); do
        set -- "$@" --platform "manylinux_2_${minor}_aarch64"
    done
    "$root/build/wheels/test-${newest%% *}/bin/python" -m pip install -q --disable-pip-version-check --no-deps \
        --target "$site" "$@" --implementation cp --python-version "$version" --abi "$tag" \
        --only-binary=:all: "$wheel"
    (cd / && "$root/tools/without-libyaml.sh" "$python" -I "$root/tools/wheel_probe.py")
}
aarch64_probe 3.13 trixie || status=1
if ls dist/corvane_config-*-cp315-cp315-*_aarch64.whl >/dev/null 2>&1; then
    aarch64_probe 3.15 forky || status=1
fi

# CPython 3.14 and 3.15, where the machine lacks them.
in_forky tools/test-wheel.sh --here || status=1
exit $status
