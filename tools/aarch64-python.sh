#!/bin/sh
# tools/aarch64-python.sh [VERSION SUITE]: prints "VERSION PYTHON" for an
# aarch64 CPython VERSION (by default 3.13) run by qemu-user on this machine:
# PYTHON is the interpreter of a virtual environment, kept under
# build/aarch64/ (build/aarch64/VERSION/ for another version), in which the
# aarch64 wheels can be installed (pip install --target, into its
# site-packages) and run.
#
# The CPython is Debian's arm64 python3.X of the release SUITE (by default
# trixie, the first Debian release with a CPython 3.12 or later; forky has
# 3.14 and 3.15), with what it needs, fetched through tools/debian-archive.sh
# and unpacked into a root of its own (nothing is installed on the machine
# but qemu-user). PYTHON is a script that runs it under qemu-aarch64 with
# that root, so that the environment's Python and whatever it starts
# (sys.executable) run emulated. There is no aarch64 CPython 3.12 to be had
# this way: its wheels are built and checked, not run.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
version=${1:-3.13} suite=${2:-trixie}
work=$root/build/aarch64
[ "$version" = 3.13 ] || work=$work/$version
sysroot=$work/root
venv=$work/venv

. tools/lib.sh
command -v qemu-aarch64 >/dev/null 2>&1 || apt_install "running the aarch64 wheels" qemu-user

if [ ! -x "$sysroot/usr/bin/python$version" ]; then
    rm -rf "$sysroot" "$work/apt/cache/archives"
    "$root/tools/debian-archive.sh" "$work/apt" deb "$suite" arm64 \
        install -y --download-only --no-install-recommends "python$version-minimal" "libpython$version-stdlib"
    mkdir -p "$sysroot"
    for deb in "$work/apt/cache/archives"/*.deb; do
        dpkg-deb -x "$deb" "$sysroot"
    done
    # The loader's path, /lib/ld-linux-aarch64.so.1, in a merged /usr.
    [ -e "$sysroot/lib" ] || ln -s usr/lib "$sysroot/lib"
fi

if [ ! -x "$venv/bin/python" ]; then
    rm -rf "$venv"
    mkdir -p "$venv/bin"
    printf 'home = %s\ninclude-system-site-packages = false\nversion = %s\n' \
        "$sysroot/usr/bin" "$version" >"$venv/pyvenv.cfg"
    # argv[0] (-0) names this script, so that Python finds pyvenv.cfg beside
    # it and gives it as sys.executable.
    cat >"$venv/bin/python" <<EOF
#!/bin/sh
exec qemu-aarch64 -L "$sysroot" -0 "\$0" "$sysroot/usr/bin/python$version" "\$@"
EOF
    chmod +x "$venv/bin/python"
fi
echo "$version $venv/bin/python"
