#!/bin/sh
# tools/install.sh PYTHON VENV [WHAT...]: makes VENV with PYTHON (once), with
# the pip pinned here, and installs WHAT into it (pip arguments; by default the
# package from this tree with the test dependency group), rebuilding what
# changed. The package from this tree is not installed again while its
# sources and WHAT are those of the last install into VENV.
set -eu
python=$1
venv=$2
shift 2
[ $# -gt 0 ] || set -- --group test .
cd "$(dirname "$0")/.."
tools/deps.sh

# What the installed package was built from: the sources, the build files
# and the arguments. Only for an install of this tree.
digest=""
for what in "$@"; do
    if [ "$what" = . ]; then
        digest=$({
            printf '%s\n' "$python" "$@"
            find src python CMakeLists.txt pyproject.toml -type f | LC_ALL=C sort | xargs sha256sum
        } | sha256sum | cut -d' ' -f1)
    fi
done
stamp="$venv/.corvane-installed"
if [ -n "$digest" ] && [ -x "$venv/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$digest" ]; then
    echo "== $venv: corvane_config is up to date" >&2
    exit 0
fi
rm -f "$stamp"

if [ ! -x "$venv/bin/python" ]; then
    echo "== $venv: a new environment with $python" >&2
    "$python" -m venv "$venv"
fi
# Dependency groups need pip 25.1 or later.
"$venv/bin/python" -m pip install -q --disable-pip-version-check pip==26.0.1
if [ -n "$digest" ]; then
    echo "== $venv: building corvane_config and installing it with $* (a first build takes a minute or two)" >&2
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$@"
[ -z "$digest" ] || echo "$digest" >"$stamp"
