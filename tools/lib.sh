# tools/lib.sh: what the scripts of tools/ share; sourced, from the top of the
# repository, by a script that runs under `set -eu`.
#
#   newest_python            sets $version and $python to the newest CPython
#                            3.12+ found (see tools/find-pythons.sh), or stops
#                            the script with the message saying none was found
#   each_python COMMAND...   runs COMMAND... VERSION PYTHON for every CPython
#                            3.12+ found, newest first; fails if any run failed
#   in_forky COMMAND...      runs COMMAND... in the Debian forky root
#                            (tools/forky-root.sh), for the CPythons there
#                            (3.14, 3.15) that this machine lacks: its own are
#                            left out of tools/find-pythons.sh there. Does
#                            nothing, and says so, where the machine has them
#                            all or the root cannot be had (not root, no
#                            apt-get or no chroot); fails where COMMAND fails
#   apt_install WHAT PKG...  installs Debian's packages PKG... (as root, with
#                            apt-get), or stops the script with a message
#                            saying that WHAT needs them

newest_python() {
    found=$(tools/find-pythons.sh --newest) || exit 1
    version=${found%% *} python=${found#* }
}

each_python() {
    _pythons=$(tools/find-pythons.sh) || exit 1
    _status=0
    _saved_ifs=$IFS
    IFS='
'
    for _found in $_pythons; do
        IFS=$_saved_ifs
        "$@" "${_found%% *}" "${_found#* }" || _status=1
    done
    IFS=$_saved_ifs
    return $_status
}

in_forky() {
    _here=$(tools/find-pythons.sh 2>/dev/null | cut -d' ' -f1 | tr '\n' ' ')
    case " $_here " in
        *" 3.14 "*" 3.15 "* | *" 3.15 "*" 3.14 "*) return 0 ;;
    esac
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1 || ! command -v chroot >/dev/null 2>&1; then
        echo "note: CPython 3.14 and 3.15 come from a Debian forky root (tools/forky-root.sh), which needs root," \
             "apt-get and chroot; skipped here: $*" >&2
        return 0
    fi
    CORVANE_SKIP_PYTHONS=$_here tools/forky-root.sh "$@"
}

apt_install() {
    _what=$1
    shift
    [ $# -gt 0 ] || return 0
    if ! command -v apt-get >/dev/null 2>&1 || [ "$(id -u)" != 0 ]; then
        echo "error: $_what needs $*; install them (Debian: apt-get install $*)." >&2
        exit 1
    fi
    echo "installing: $*" >&2
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
