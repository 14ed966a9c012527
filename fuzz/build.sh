#!/bin/sh
# fuzz/build.sh [OUT]: builds the libFuzzer targets of the schema core, with
# AddressSanitizer and UndefinedBehaviorSanitizer, into OUT (default fuzz/out).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-fuzz/out}
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)
cxx=$(tools/hardening-deps.sh)

flags="-std=c++23 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
yaml_cflags=$(pkg-config --cflags yaml-0.1)
yaml_libs=$(pkg-config --libs yaml-0.1)

objects=""
for source in src/errors/*.cpp src/schema/*.cpp; do
    object="$out/obj/$(basename "$source" .cpp).o"
    if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || [ -n "$(find src/errors src/schema -name '*.hpp' -newer "$object")" ]; then
        # shellcheck disable=SC2086
        "$cxx" $flags -fsanitize=fuzzer-no-link -I"$root/src" $yaml_cflags -c "$source" -o "$object"
    fi
    objects="$objects $object"
done

for target in fuzz_decode fuzz_roundtrip; do
    # shellcheck disable=SC2086
    "$cxx" $flags -fsanitize=fuzzer -I"$root" -I"$root/src" $yaml_cflags "fuzz/$target.cpp" $objects $yaml_libs \
        -o "$out/$target"
done
echo "$out"
