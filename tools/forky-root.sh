#!/bin/sh
# tools/forky-root.sh [COMMAND [ARG...]]: runs COMMAND (by default only makes
# the root) as root in a Debian "forky" root kept under build/forky/root/
# ($CORVANE_FORKY_DIR/root/ where that is set),
# in this tree, which is bound into the root at its own path, with
# CORVANE_IN_FORKY=1 set. Forky has
# CPython 3.14 and 3.15 (python3.14, python3.15, with their headers and venv),
# whose binaries need a newer glibc than this machine's release has, so they
# run only in a root of their own. Exits with COMMAND's status.
#
# The root is made once (debootstrap --variant=minbase, with sid's script,
# which serves forky, from the mirror of the machine's own apt sources; then
# apt-get install of $packages inside it) and made again when that list
# changes: the list is kept in the root as its stamp, written last, so that a
# root left half-made (a failure, an interrupt) is never taken for a made one.
# debootstrap is installed with apt-get when missing.
#
# Mounts, all undone when the script ends, by failure, interrupt (INT, TERM,
# HUP) or success: /proc, /dev, /dev/pts, /dev/shm and /sys bound in; the
# machine's apt configuration (/etc/apt/apt.conf.d/, without which the
# mirror's Release files may count as expired), /etc/resolv.conf and
# /etc/hosts bound in read-only; to run COMMAND, also the CA certificates
# (/etc/ssl/certs/), pip's configuration (/etc/pip.conf, /etc/xdg/pip/, the
# user's ~/.config/pip/ and ~/.pip/) and
# every local path that it or a PIP_* variable names, read-only; this tree
# (and its git directory, read-only, where it lies outside the tree, as a
# worktree's does); and the root bound onto itself first, so that inside it
# `/` is a mount point, as the tests that mount in a private namespace
# (unshare -m) need. Where it can, the script runs in a private mount
# namespace of its own (unshare -m), so that its mounts are never seen
# outside it and go with it even when it is killed outright;
# CORVANE_FORKY_MOUNTS=shared (or a machine where unshare -m is refused) makes
# them in the machine's namespace, where the same trap undoes them.
#
# One run at a time: a second one waits for the first (a lock in
# build/forky/). Mounts left under build/forky/ by a run killed outright in
# the machine's namespace are undone by the next run before anything else.
set -eu
cd "$(dirname "$0")/.."
tree=$(pwd)
work=${CORVANE_FORKY_DIR:-$tree/build/forky}
rootfs=$work/root
packages="python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
g++ libyaml-dev pkg-config cmake git make ca-certificates e2fsprogs"
self=$tree/tools/forky-root.sh
. tools/lib.sh

# The mount points under DIR (or DIR itself), deepest last, as this process
# sees them. mountinfo escapes a space as \040; build/ paths have none.
mounts_under() {
    awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo
}

# Every mount made here, newest first, one a line.
made=""
undo_mounts() {
    _list=$made
    made=""
    # Then debootstrap's own mounts in a root being made, where it was
    # stopped before it undid them.
    for _pass in mine debootstrap; do
        _saved_ifs=$IFS
        IFS='
'
        for _point in $_list; do
            # A process still using the mount (one that outlived COMMAND)
            # keeps it busy; a lazy unmount detaches it at once all the same.
            umount "$_point" 2>/dev/null || umount -l "$_point" 2>/dev/null ||
                echo "warning: cannot unmount $_point" >&2
        done
        IFS=$_saved_ifs
        _list=$(if [ -n "${new:-}" ]; then mounts_under "$new" | sort -r; fi)
    done
}

# bind [-r] SOURCE TARGET: binds SOURCE (a file or directory) over TARGET in
# the root, made if missing; -r makes the binding read-only.
bind() {
    _ro=""
    [ "$1" = -r ] && { _ro=1; shift; }
    if [ -d "$1" ]; then
        mkdir -p "$2"
    else
        mkdir -p "$(dirname "$2")"
        if [ -L "$2" ]; then rm -f "$2"; fi
        if [ ! -e "$2" ]; then : >"$2"; fi
    fi
    mount --bind "$1" "$2"
    made="$2
$made"
    [ -z "$_ro" ] || mount -o remount,bind,ro "$2"
}

# mount_system ROOT: the mounts that any use of ROOT needs.
mount_system() {
    mount --rbind "$1" "$1"
    made="$1
$made"
    # Mounts made inside it from here on stay there.
    mount --make-private "$1"
    for dir in /proc /sys /dev /dev/pts /dev/shm; do
        if [ -d "$dir" ]; then bind "$dir" "$1$dir"; fi
    done
    bind -r /etc/apt/apt.conf.d "$1/etc/apt/apt.conf.d"
    for file in /etc/resolv.conf /etc/hosts; do
        if [ -f "$file" ]; then bind -r "$file" "$1$file"; fi
    done
}

# The absolute paths that exist named by pip's configuration files and PIP_* variables
# (which COMMAND inherits), one a line; for a local index (DIR/simple), all
# of DIR, where its pages' links lead; paths under /etc/ssl/certs/ come with
# the certificates.
pip_paths() {
    {
        cat /etc/pip.conf /etc/xdg/pip/*.conf $(pip_user_dirs | sed 's|$|/pip.conf|') 2>/dev/null |
            sed -n 's/^[^#;=]*=[[:space:]]*//p'
        env | sed -n 's/^PIP_[A-Z_]*=//p'
    } | tr ' ' '\n' | sed -n 's|^file://||; s|/simple/*$||; /^\//p' | while read -r path; do
        case $path in /etc/ssl/certs/* | /etc/xdg/pip/* | /etc/pip.conf | "$HOME"/.config/pip/* | "$HOME"/.pip/*) continue ;; esac
        [ -e "$path" ] && echo "$path"
    done | sort -u
}

# The user's pip configuration directories that exist (HOME is the same in
# the root).
pip_user_dirs() {
    for dir in "$HOME/.config/pip" "$HOME/.pip"; do
        if [ -d "$dir" ]; then echo "$dir"; fi
    done
}

# mount_for_command: the further mounts for running COMMAND in the root.
mount_for_command() {
    bind -r /etc/ssl/certs "$rootfs/etc/ssl/certs"
    if [ -f /etc/pip.conf ]; then bind -r /etc/pip.conf "$rootfs/etc/pip.conf"; fi
    if [ -d /etc/xdg/pip ]; then bind -r /etc/xdg/pip "$rootfs/etc/xdg/pip"; fi
    for path in $(pip_user_dirs) $(pip_paths); do
        bind -r "$path" "$rootfs$path"
    done
    bind "$tree" "$rootfs$tree"
    git_dir=$(git -C "$tree" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) || git_dir=""
    case $git_dir in
        "" | "$tree"/*) ;;
        *) bind -r "$git_dir" "$rootfs$git_dir" ;;
    esac
}

# The URI of the machine's Debian mirror: the first of its apt sources for
# the machine's own release (deb822 .sources files, then one-line lists).
mirror() {
    own=$(. /etc/os-release && echo "$VERSION_CODENAME")
    {
        for file in /etc/apt/sources.list.d/*.sources; do
            [ -f "$file" ] && awk -v own="$own" '
                /^[[:space:]]*$/ { if (deb && suite && uri) { print uri; exit } deb = suite = 0; uri = "" }
                /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
                /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == own) suite = 1 }
                /^URIs:/ { uri = $2 }
                END { if (deb && suite && uri) print uri }' "$file"
        done
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -e 's/\[[^]]*\]//' | awk -v own="$own" '$1 == "deb" && $3 == own { print $2 }'
    } | head -n 1
}

make_root() {
    command -v debootstrap >/dev/null 2>&1 || apt_install "making the forky root" debootstrap
    script=/usr/share/debootstrap/scripts/sid
    [ -f "$script" ] || { echo "error: debootstrap has no script $script" >&2; exit 1; }
    uri=$(mirror)
    [ -n "$uri" ] || { echo "error: no Debian mirror in the machine's apt sources" >&2; exit 1; }
    new=$work/root.new
    remove "$new"
    echo "== making the forky root (debootstrap from $uri, then: $(echo $packages))" >&2
    mkdir -p "$work"
    debootstrap --variant=minbase forky "$new" "$uri" "$script" >"$work/debootstrap.log" 2>&1 || {
        tail -n 30 "$work/debootstrap.log" >&2
        exit 1
    }
    # The root's own apt sources, in the form tools/debian-archive.sh reads.
    rm -f "$new/etc/apt/sources.list"
    printf 'Types: deb\nURIs: %s\nSuites: forky\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$uri" >"$new/etc/apt/sources.list.d/debian.sources"
    mount_system "$new"
    # A clean environment, but for the proxies that the machine's may name.
    # shellcheck disable=SC2046
    chroot "$new" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        $(env | grep -E '^(http|https|ftp|no|all)_proxy=' || true) sh -c "
        apt-get -q update && apt-get -q install -y --no-install-recommends $(echo $packages) && apt-get clean
    " >"$work/apt-get.log" 2>&1 || {
        tail -n 30 "$work/apt-get.log" >&2
        exit 1
    }
    undo_mounts
    printf '%s\n' $packages >"$new/.corvane-packages"
    remove "$rootfs"
    mv "$new" "$rootfs"
    new=""
}

# remove DIR: removes DIR, which must have nothing mounted in it.
remove() {
    if [ -n "$(mounts_under "$1")" ]; then
        echo "error: $1 still has mounts ($(mounts_under "$1" | tr '\n' ' ')); not removing it" >&2
        exit 1
    fi
    rm -rf "$1"
}

if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "error: tools/forky-root.sh mounts and runs chroot, and so must run as root" >&2
        exit 1
    fi
    mkdir -p "$work"
    exec 9>"$work/lock"
    if ! flock -n 9; then
        echo "== waiting for another run of tools/forky-root.sh to end" >&2
        flock 9
    fi
    # Left by a run killed outright in this namespace (it held the lock).
    stale=$(mounts_under "$work" | sort -r)
    for point in $stale; do
        umount "$point" 2>/dev/null || umount -l "$point"
    done
    if [ "${CORVANE_FORKY_MOUNTS:-}" != shared ] && unshare -m --propagation private true 2>/dev/null; then
        exec unshare -m --propagation private "$self" --inside "$@"
    fi
else
    shift
fi

trap undo_mounts EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

[ "$(cat "$rootfs/.corvane-packages" 2>/dev/null)" = "$(printf '%s\n' $packages)" ] || make_root
[ $# -gt 0 ] || exit 0

mount_system "$rootfs"
mount_for_command
# COMMAND runs in the background of this shell, so that a signal to the
# shell alone (kill PID) is handled at once; env gives it back the default
# handling of INT and QUIT, which a shell's background commands start
# without, so that it takes an interrupt as it would in the foreground.
# On TERM or HUP it gets the same signal; on INT, which a terminal sends to
# COMMAND too, it gets ten seconds to end by itself, then TERM. The mounts
# are undone once it has ended.
child=""
end_child() {
    if [ -n "$child" ]; then
        if [ "$1" = INT ]; then
            _tries=100
            while [ $_tries -gt 0 ] && kill -0 "$child" 2>/dev/null; do
                sleep 0.1
                _tries=$((_tries - 1))
            done
            kill -TERM "$child" 2>/dev/null || true
        else
            kill -"$1" "$child" 2>/dev/null || true
        fi
        wait "$child" 2>/dev/null || true
    fi
    child=""
}
trap 'end_child HUP; exit 129' HUP
trap 'end_child INT; exit 130' INT
trap 'end_child TERM; exit 143' TERM
exec 3<&0
chroot "$rootfs" /usr/bin/env --default-signal=INT,QUIT \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CORVANE_IN_FORKY=1 \
    sh -c 'cd "$1" && shift && exec "$@"' sh "$tree" "$@" <&3 3<&- &
child=$!
status=0
wait "$child" || status=$?
child=""
exit $status
