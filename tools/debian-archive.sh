#!/bin/sh
# tools/debian-archive.sh DIR TYPES SUITE ARCH APT-GET-ARGS...: runs apt-get
# APT-GET-ARGS (after an update of its indexes) with a private configuration
# under DIR: the machine's Debian sources (/etc/apt/sources.list.d/*.sources),
# read as TYPES (deb or deb-src) for the release SUITE (e.g. trixie; "" for the
# machine's own) and the architecture ARCH (e.g. arm64; "" for the machine's),
# with a package status of its own. The machine's apt setup and its installed
# packages are left as they are. apt-get's output goes to DIR/apt-get.log,
# shown when it fails.
set -eu
dir=$1 types=$2 suite=$3 arch=$4
shift 4
own=$(. /etc/os-release && echo "$VERSION_CODENAME")
mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
rm -f "$dir/parts"/*
touch "$dir/status"
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # The suites of the machine's release (bookworm, bookworm-updates,
    # bookworm-security) become those of SUITE.
    sed -e "s/^Types:.*/Types: $types/" -e "/^Suites:/s/\\b$own\\b/${suite:-$own}/g" \
        ${arch:+-e "/^Types:/a Architectures: $arch"} "$file" >"$dir/parts/${file##*/}"
done
ls "$dir/parts"/*.sources >/dev/null 2>&1 || {
    echo "error: no Debian sources in /etc/apt/sources.list.d/*.sources to fetch from" >&2
    exit 1
}
private_apt_get() {
    apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/parts" \
        -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts="$dir/parts" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o Dir::State::status="$dir/status" \
        ${arch:+-o APT::Architecture=$arch -o APT::Architectures=$arch} -q "$@"
}
{ private_apt_get update && private_apt_get "$@"; } >"$dir/apt-get.log" 2>&1 || {
    cat "$dir/apt-get.log" >&2
    exit 1
}
