#!/bin/sh
# tools/wheel-libyaml.sh: builds the libyaml that the wheels carry, with the
# wheel toolchain (tools/zig/cc for $CORVANE_ZIG_TARGET, set by tools/wheel.sh),
# and prints its prefix: include/yaml.h, lib/libyaml-0.so.2 and
# lib/pkgconfig/yaml-0.1.pc, for the module's build to find through pkg-config.
#
# The source is Debian's libyaml source package, at the version pinned below:
# apt-get fetches it (checked against the archive's signed index) through a
# private configuration under build/libyaml/apt/ (tools/debian-archive.sh)
# that reads the machine's own Debian sources as source indexes of Debian 12
# bookworm, whose version this is (named, so that it is found wherever this
# runs, the forky root included), so the machine's apt setup is left as it
# is. The package applies no patch of its
# own to the upstream tarball, whose checksum is pinned too. The library is
# built as Debian builds its libyaml-0-2 (same sources, same hardening flags,
# same soname) but against glibc 2.28's symbol versions; on x86-64 its
# symbols need GLIBC_2.14 at most.
# Kept across runs under build/libyaml/, one prefix per version, zig and
# target.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
package=libyaml version=0.2.5 debian_version=0.2.5-1
orig=libyaml_$version.orig.tar.gz
orig_sha256=fa240dbf262be053f3898006d502d514936c818e422afdcf33921c63bed9bf2e
work=$root/build/libyaml
prefix=$work/$debian_version-zig$("$CORVANE_ZIG" version)-$CORVANE_ZIG_TARGET
if [ -f "$prefix/lib/pkgconfig/yaml-0.1.pc" ]; then
    echo "$prefix"
    exit 0
fi

if [ ! -f "$work/src/$orig" ]; then
    mkdir -p "$work/src"
    (cd "$work/src" && "$root/tools/debian-archive.sh" "$work/apt" deb-src bookworm "" \
        source --download-only "$package=$debian_version") || {
        echo "error: apt-get cannot fetch Debian's source package $package $debian_version" >&2
        exit 1
    }
fi
(cd "$work/src" && echo "$orig_sha256  $orig" | sha256sum -c --quiet -)

build=$work/build-$CORVANE_ZIG_TARGET
rm -rf "$build" "$prefix"
mkdir -p "$build" "$prefix/include" "$prefix/lib/pkgconfig"
tar -xzf "$work/src/$orig" -C "$build"
src=$build/$package-$version
sed -e "s/@YAML_VERSION_MAJOR@/${version%%.*}/" -e "s/@YAML_VERSION_MINOR@/$(echo "$version" | cut -d. -f2)/" \
    -e "s/@YAML_VERSION_PATCH@/${version##*.}/" -e "s/@YAML_VERSION_STRING@/$version/" \
    "$src/cmake/config.h.in" >"$build/config.h"
# libtool's -release 0 -version-info 2:9:0 of the upstream build names it
# libyaml-0.so.2, as the distributions ship it.
nice "$root/tools/zig/cc" -shared -fPIC -O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 \
    -DHAVE_CONFIG_H -I"$build" -I"$src/include" "$src"/src/*.c \
    -Wl,-soname,libyaml-0.so.2 -Wl,-z,relro -Wl,-z,now -s -o "$prefix/lib/libyaml-0.so.2"
ln -s libyaml-0.so.2 "$prefix/lib/libyaml.so"
cp "$src/include/yaml.h" "$prefix/include/"
sed -e "s|@prefix@|$prefix|" -e 's|@exec_prefix@|${prefix}|' -e 's|@includedir@|${prefix}/include|' \
    -e 's|@libdir@|${prefix}/lib|' -e "s|@PACKAGE_VERSION@|$version|" \
    "$src/yaml-0.1.pc.in" >"$prefix/lib/pkgconfig/yaml-0.1.pc"
echo "$prefix"
