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
# aarch64 wheel of Python 3.13 gets the probe under emulation (qemu-user,
# Debian's arm64 CPython); the other aarch64 wheels are checked, not run.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
tools/wheel.sh
pythons=$(tools/find-pythons.sh)
newest=$(printf '%s\n' "$pythons" | head -n 1)
status=0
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
        "$venv/bin/python" -I -m pytest -q -p no:cacheprovider tests) || status=1
    (cd "$work" && CORVANE_DIST="$root/dist" "$root/tools/without-libyaml.sh" \
        "$venv/bin/python" -I -m pytest -q -p no:cacheprovider "$root/checks") || status=1
done

# The aarch64 wheel of the Python that can be emulated here
# (tools/aarch64-python.sh), installed as pip picks it for an aarch64 machine
# with glibc 2.28 (which takes the manylinux tags of glibc 2.17 to 2.28), and
# probed as above.
found=$(tools/aarch64-python.sh)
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
(cd / && "$root/tools/without-libyaml.sh" "$python" -I "$root/tools/wheel_probe.py") || status=1
exit $status
