#!/bin/sh
# tools/wheel-pyconfig.sh PYTHON VERSION ARCH: prints a folder for the wheel
# build of ARCH (x86_64 or aarch64) with PYTHON to add to zig's include path
# (-isystem), or nothing where PYTHON's headers need none.
#
# Debian's CPython (python3.X-dev) installs a pyconfig.h that only includes
# the one of the machine, <TRIPLET/python3.X/pyconfig.h>, from /usr/include,
# which zig, building for its own target and libc, never searches. The folder
# holds only that header, TRIPLET/python3.X/pyconfig.h: for this machine, the
# installed one; for the other, the same version's from Debian's
# libpython3.X-dev of that architecture (fetched through
# tools/debian-archive.sh from the machine's own sources). Kept under
# build/pyconfig/, one folder per Debian version and architecture.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
python=$1 version=$2 arch=$3
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
grep -q "^#  *include <[a-z0-9_]*-linux-gnu/python$version/pyconfig.h>" "$include/pyconfig.h" 2>/dev/null || exit 0

triplet=$arch-linux-gnu
header=$triplet/python$version/pyconfig.h
case $arch in
    x86_64) debian_arch=amd64 ;;
    aarch64) debian_arch=arm64 ;;
    *) echo "error: no Debian architecture for $arch" >&2; exit 1 ;;
esac
package=libpython$version-dev
debian_version=$(dpkg-query -W -f '${Version}' "$package" 2>/dev/null) || {
    echo "error: $include/pyconfig.h includes <$header>, but $package is not installed" >&2
    exit 1
}
work=$root/build/pyconfig
folder=$work/$debian_version-$debian_arch
if [ -f "$folder/$header" ]; then
    echo "$folder"
    exit 0
fi
rm -rf "$folder"
if [ "$debian_arch" = "$(dpkg --print-architecture)" ]; then
    mkdir -p "$folder/${header%/*}"
    cp "/usr/include/$header" "$folder/$header"
else
    deb=$work/deb-$debian_version-$debian_arch
    rm -rf "$deb"
    mkdir -p "$deb"
    (cd "$deb" && "$root/tools/debian-archive.sh" "$work/apt-$debian_arch" deb "" "$debian_arch" \
        download "$package=$debian_version")
    dpkg-deb -x "$deb"/*.deb "$deb/root"
    [ -f "$deb/root/usr/include/$header" ] || {
        echo "error: Debian's $package $debian_version for $debian_arch has no $header" >&2
        exit 1
    }
    mkdir -p "$folder/${header%/*}"
    cp "$deb/root/usr/include/$header" "$folder/$header"
    rm -rf "$deb"
fi
echo "$folder"
