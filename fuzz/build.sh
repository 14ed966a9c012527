#!/bin/sh
# fuzz/build.sh [OUT]: builds the libFuzzer targets of the schema core, with
# AddressSanitizer and UndefinedBehaviorSanitizer, into OUT (default
# fuzz/out): CMake's CORVANE_FUZZ build, from the module's own source list.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-fuzz/out}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cxx=$(tools/hardening-deps.sh)
command -v cmake >/dev/null 2>&1 || {
    echo "error: fuzz/build.sh needs CMake 3.24 or later on PATH (pip install cmake)" >&2
    exit 1
}
generator="Unix Makefiles"
command -v ninja >/dev/null 2>&1 && generator=Ninja
cmake -S "$root" -B "$out/cmake" -G "$generator" -DCORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=Fuzz \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$out/cmake" -j 2 >/dev/null
for target in fuzz_decode fuzz_roundtrip fuzz_edit fuzz_scanner fuzz_writer; do
    ln -sf "cmake/$target" "$out/$target"
done
echo "$out"
