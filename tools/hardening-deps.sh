#!/bin/sh
# Makes sure the hardening tools are present: clang with its sanitizer and
# libFuzzer runtimes, and valgrind. Installs Debian's packages when missing.
# Prints the clang++ to use.
set -eu
cd "$(dirname "$0")/.."
. tools/lib.sh
tools/deps.sh >&2

# The first clang++ whose libFuzzer runtime is present and that compiles
# <expected> against this machine's libstdc++.
usable_clang() {
    for cxx in clang++-19 clang++-20 clang++-21 clang++-22 clang++-18 clang++; do
        command -v "$cxx" >/dev/null 2>&1 || continue
        printf '%s\n' '#include <cstddef>' '#include <cstdint>' '#include <expected>' \
            'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {' \
            '    std::expected<std::size_t, int> e = n; return static_cast<int>(*e - n); }' |
            "$cxx" -std=c++23 -fsanitize=fuzzer,address,undefined -x c++ - -o /dev/null \
                >/dev/null 2>&1 || continue
        echo "$cxx"
        return 0
    done
    return 1
}

missing=""
usable_clang >/dev/null || missing="$missing clang-19 libclang-rt-19-dev"
command -v valgrind >/dev/null 2>&1 || missing="$missing valgrind"
# shellcheck disable=SC2086
apt_install hardening $missing
usable_clang || {
    echo "error: no clang++ here compiles C++23 <expected> with the sanitizers and libFuzzer" >&2
    exit 1
}
