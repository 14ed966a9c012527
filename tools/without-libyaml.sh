#!/bin/sh
# tools/without-libyaml.sh COMMAND [ARG...]: runs COMMAND where the system's
# libyaml cannot be loaded: in a private mount namespace (unshare -m, or as a
# user without that right unshare -rm), /dev/null is bound over every
# libyaml-0.so.* the loader could find, and CORVANE_LIBYAML_HIDDEN=1 is set.
# Where no such namespace can be made, COMMAND runs as it is, with the system
# libyaml visible, and a line on standard error says so.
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

if [ "${1:-}" = --inside ]; then
    shift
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
echo "note: no private mount namespace can be made here (unshare refused); running with the system libyaml visible" >&2
exec "$@"
