#!/bin/sh
# Makes sure the system packages the build needs are present: a C++ compiler,
# pkg-config and libyaml's headers. Installs them with apt-get when missing.
set -eu
missing=""
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v pkg-config >/dev/null 2>&1 || missing="$missing pkg-config"
pkg-config --exists yaml-0.1 2>/dev/null || missing="$missing libyaml-dev"
[ -z "$missing" ] && exit 0
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "installing:$missing" >&2
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
else
    echo "error: the build needs$missing; install them (Debian: apt-get install$missing)." >&2
    exit 1
fi
