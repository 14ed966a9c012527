#!/bin/sh
# tools/wheel-libgcc.sh ARCH: prints the path of a libgcc_s.so.1 of ARCH
# (x86_64 or aarch64) for the wheels' modules to link against: Debian 12
# bookworm's libgcc-s1 (named, so that it is the same wherever this runs, the
# forky root included), fetched through tools/debian-archive.sh
# and unpacked under build/libgcc/ARCH/ (kept across runs).
#
# zig would link its own unwinder (libunwind) into a module. The unwinder
# that glibc uses to end a thread (pthread_exit, as CPython does to a daemon
# thread that wants the interpreter lock while the interpreter finalizes) is
# libgcc_s's, and a thread unwound by one through frames whose C++ runtime
# calls the other crashes. Linked against libgcc_s, the module unwinds with
# the same one; every glibc system has it, and manylinux allows it.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
arch=$1
case $arch in
    x86_64) debian_arch=amd64 ;;
    aarch64) debian_arch=arm64 ;;
    *) echo "error: no Debian architecture for $arch" >&2; exit 1 ;;
esac
work=$root/build/libgcc/$arch
library=$(find "$work/root" -name libgcc_s.so.1 2>/dev/null | head -n 1)
if [ -z "$library" ]; then
    rm -rf "$work/root" "$work/deb"
    mkdir -p "$work/deb"
    (cd "$work/deb" && "$root/tools/debian-archive.sh" "$work/apt" deb bookworm "$debian_arch" download libgcc-s1)
    dpkg-deb -x "$work/deb"/libgcc-s1_*.deb "$work/root"
    library=$(find "$work/root" -name libgcc_s.so.1 | head -n 1)
fi
echo "$library"
