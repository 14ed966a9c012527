#!/bin/sh
# Makes sure the system packages the build needs are present: a C++ compiler,
# pkg-config and libyaml's headers. Installs them with apt-get when missing.
set -eu
cd "$(dirname "$0")/.."
. tools/lib.sh
missing=""
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v pkg-config >/dev/null 2>&1 || missing="$missing pkg-config"
pkg-config --exists yaml-0.1 2>/dev/null || missing="$missing libyaml-dev"
# shellcheck disable=SC2086
apt_install "the build" $missing
