#!/bin/sh
# tools/find-pythons.sh [--newest]: prints "VERSION PATH" (e.g. "3.13
# /usr/bin/python3.13") for one CPython 3.12 or later per line, the first found
# of each minor version, newest first; with --newest only the first line.
# Fails with a message when there is none, so that a caller can write
#     found=$(tools/find-pythons.sh --newest)
# under `set -e` and stop there. Callers take the version from here rather
# than asking the interpreter again. CORVANE_SKIP_PYTHONS (versions, e.g.
# "3.13 3.12") leaves those out: tools/forky-root.sh's CPythons are run for
# the versions that the machine itself lacks.
set -u

candidates() {
    for name in python3.15 python3.14 python3.13 python3.12 python3; do
        command -v "$name" 2>/dev/null
    done
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for dir in "$root"/versions/*/bin /usr/local/bin /usr/bin; do
        for python in "$dir"/python3.1[2-9] "$dir"/python3; do
            [ -x "$python" ] && echo "$python"
        done
    done
}

seen=""
found=""
for python in $(candidates); do
    version=$("$python" -c 'import sys
ok = sys.implementation.name == "cpython" and sys.version_info >= (3, 12)
print("%d.%d" % sys.version_info[:2] if ok else "")' 2>/dev/null) || continue
    [ -n "$version" ] || continue
    case " $seen ${CORVANE_SKIP_PYTHONS:-} " in *" $version "*) continue ;; esac
    seen="$seen $version"
    found="$found$version $python
"
done

if [ -z "$found" ]; then
    echo "error: corvane_config needs CPython 3.12 or later, and none was found" \
         "(looked for python3.12+ on PATH, in pyenv's versions, /usr/local/bin and /usr/bin)." >&2
    exit 1
fi
found=$(printf '%s' "$found" | sort -t. -k2,2nr)
case ${1:-} in
    --newest) printf '%s\n' "$found" | head -n 1 ;;
    *) printf '%s\n' "$found" ;;
esac
