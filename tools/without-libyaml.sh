#!/bin/sh
# tools/without-libyaml.sh COMMAND [ARG...]: runs COMMAND where the system's
# libyaml cannot be loaded: in a private mount namespace (unshare -m, or as a
# user without that right unshare -rm), /dev/null is bound over every
# libyaml-0.so.* the loader could find, and CORVANE_LIBYAML_HIDDEN=1 is set.
# Where no such namespace can be made, COMMAND runs as it is, with the system
# libyaml visible, and a line on standard error says so.
#
# tools/without-libyaml.sh --no-build-tools COMMAND [ARG...]: hides as well
# what a build from source would need: libyaml's header and pkg-config file,
# and every C and C++ compiler and linker on PATH (gcc, g++, cc, c++, clang,
# ld and their named variants), so that none of them can run; sets
# CORVANE_BUILD_TOOLS_HIDDEN=1 too. Fails where that cannot be done.
set -eu

libraries() {
    {
        ldconfig -p 2>/dev/null | sed -n 's/^[[:space:]]*libyaml-0\.so.* => //p'
        for lib in /lib*/libyaml-0.so.* /lib*/*/libyaml-0.so.* /usr/lib*/libyaml-0.so.* \
                   /usr/lib*/*/libyaml-0.so.* /usr/local/lib*/libyaml-0.so.*; do
            [ -e "$lib" ] && echo "$lib"
        done
    } | while read -r lib; do readlink -f "$lib"; done | sort -u
}

# The build tools that --no-build-tools hides.
build_tools() {
    {
        for dir in $(echo "$PATH" | tr ':' ' '); do
            for tool in "$dir"/cc "$dir"/c++ "$dir"/cpp "$dir"/*gcc* "$dir"/*g++* "$dir"/clang "$dir"/clang++ \
                        "$dir"/clang-[0-9]* "$dir"/clang++-[0-9]* "$dir"/ld "$dir"/ld.bfd "$dir"/ld.gold \
                        "$dir"/ld.lld "$dir"/*-ld "$dir"/*-ld.bfd "$dir"/*-ld.gold; do
                [ -f "$tool" ] && echo "$tool"
            done
        done
        for file in /usr/include/yaml.h /usr/lib/*/pkgconfig/yaml-0.1.pc /usr/lib/pkgconfig/yaml-0.1.pc \
                    /usr/share/pkgconfig/yaml-0.1.pc /usr/local/include/yaml.h /usr/local/lib/pkgconfig/yaml-0.1.pc; do
            [ -f "$file" ] && echo "$file"
        done
    } | while read -r path; do readlink -f "$path"; done | sort -u
}

if [ "${1:-}" = --inside ]; then
    shift
    if [ "${1:-}" = --no-build-tools ]; then
        shift
        for tool in $(build_tools); do
            mount --bind /dev/null "$tool" || {
                echo "error: cannot hide $tool in the private mount namespace" >&2
                exit 1
            }
        done
        export CORVANE_BUILD_TOOLS_HIDDEN=1
    fi
    hidden=1
    for lib in $(libraries); do
        mount --bind /dev/null "$lib" 2>/dev/null || {
            echo "note: cannot hide $lib in the private mount namespace; the system libyaml stays visible" >&2
            hidden=0
            break
        }
    done
    [ "$hidden" = 1 ] && export CORVANE_LIBYAML_HIDDEN=1
    exec "$@"
fi

self=$(readlink -f "$0")
for how in -m -rm; do
    if unshare "$how" true 2>/dev/null; then
        exec unshare "$how" "$self" --inside "$@"
    fi
done
if [ "${1:-}" = --no-build-tools ]; then
    echo "error: no private mount namespace can be made here (unshare refused) to hide the build tools in" >&2
    exit 1
fi
echo "note: no private mount namespace can be made here (unshare refused); running with the system libyaml visible" >&2
exec "$@"
