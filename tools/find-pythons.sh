#!/bin/sh
# Prints one CPython 3.12 or later per line (the first found of each minor
# version), newest first. Fails with a message when there is none.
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
    case " $seen " in *" $version "*) continue ;; esac
    seen="$seen $version"
    found="$found$version $python
"
done

if [ -z "$found" ]; then
    echo "error: corvane_config needs CPython 3.12 or later, and none was found" \
         "(looked for python3.12+ on PATH, in pyenv's versions, /usr/local/bin and /usr/bin)." >&2
    exit 1
fi
printf '%s' "$found" | sort -t. -k2,2nr | cut -d' ' -f2
