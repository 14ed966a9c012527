#!/bin/sh
# benchmarks/profile.sh [lookup|update] [READERS] [TOP]
#
# Counts the instructions of one call of the module on a generated manifest
# (default: a lookup of the last of 10,000 readers) with valgrind's callgrind,
# and prints the functions that cost the most, by own cost and by inclusive
# cost, with their shares. Instruction counts do not depend on what else runs
# on the machine, so two builds can be compared on a busy machine too.
#
# It builds the module with debug information (optimised as a release build)
# into build/profile-VERSION with the newest CPython 3.12+ here; set
# PYTHONPATH_MODULE=DIR to profile a build of your own instead. libyaml's
# internal functions have no symbols in the system's library and show as
# addresses inside libyaml-0.so; the summary at the end adds up the cost by
# library.
set -eu
mode=${1:-lookup}
readers=${2:-10000}
top=${3:-25}
case $mode in lookup|update) ;; *) echo "usage: $0 [lookup|update] [READERS] [TOP]" >&2; exit 2 ;; esac
cd "$(dirname "$0")/.."
root=$(pwd)
command -v valgrind >/dev/null 2>&1 || { echo "error: valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
found=$(tools/find-pythons.sh --newest)
version=${found%% *} python=${found#* }

if [ -n "${PYTHONPATH_MODULE:-}" ]; then
    module_dir=$PYTHONPATH_MODULE
else
    module_dir="$root/build/profile-$version"
    generator=""
    command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
    if [ ! -f "$module_dir/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$module_dir" $generator -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" -DPython_EXECUTABLE="$python" >/dev/null
    fi
    cmake --build "$module_dir" >/dev/null
fi

out="$root/benchmarks/out"
mkdir -p "$out"
script="$out/profile-call.py"
cat > "$script" <<'PY'
import shutil, sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import corvane_config, gen_manifest
mode, readers, out = sys.argv[3], int(sys.argv[4]), sys.argv[5]
paths = {}
for n in (10, readers):
    text, last = gen_manifest.generate(n)
    path = f"{out}/profile-{n}.yaml"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    paths[n] = (path, last)
small, small_id = paths[10]
path, reader_id = paths[readers]
# callgrind counts only inside the entry point: one call on the small
# manifest to warm up (counted too, a thousandth of the big call), then the
# call that is measured.
if mode == "lookup":
    corvane_config.read_corvane_readers_config(small, small_id)
    corvane_config.read_corvane_readers_config(path, reader_id)
else:
    # The update rewrites the file: work on copies, so that the floor below
    # reads the same bytes as the module did.
    shutil.copyfile(small, small + ".work")
    shutil.copyfile(path, path + ".work")
    reader = corvane_config.read_corvane_readers_config(small, small_id)
    reader.add_to_manifest_yaml(small + ".work", small_id)
    reader.add_to_manifest_yaml(path + ".work", reader_id)
PY
# The entry point alone: a pattern that ends in its parameter list leaves out
# the lambdas inside it, whose names begin the same (each match toggles).
if [ "$mode" = lookup ]; then entry='*::read_corvane_readers_config(*)'; else entry='*add_to_manifest_yaml_method(*)'; fi
data="$out/callgrind.$mode.$readers.out"
echo "== callgrind: $mode of the last of $readers readers (module: $module_dir)"
valgrind --tool=callgrind --callgrind-out-file="$data" --collect-atstart=no --toggle-collect="$entry" \
    "$python" "$script" "$module_dir" "$root/benchmarks" "$mode" "$readers" "$out" 2>&1 |
    grep -E 'Collected' || true
# The warm-up call on the 10-reader manifest is collected too: about a
# thousandth of a 10,000-reader call.
echo
"$python" "$root/benchmarks/callgrind_top.py" "$data" "$top"

# The same count for the floor program on the same bytes (in memory), for an
# instruction ratio that no other load on the machine disturbs.
"$python" -c 'import sys; sys.path.insert(0, sys.argv[1]); import run; run.build_floors()' "$root/benchmarks"
if [ "$mode" = lookup ]; then floor=floor_parse; entry=floor_parse_reps; else floor=floor_emit; entry=floor_parse_emit_reps; fi
floor_data="$out/callgrind.$floor.$readers.out"
valgrind --tool=callgrind --callgrind-out-file="$floor_data" --collect-atstart=no --toggle-collect="$entry*" \
    "$out/bin/$floor" "$out/profile-$readers.yaml" --reps 1 >/dev/null 2>&1
module_ir=$(sed -n 's/^summary: //p' "$data")
floor_ir=$(sed -n 's/^summary: //p' "$floor_data")
echo
echo "== instructions: module $module_ir, floor ($floor, one run in memory) $floor_ir:" \
    "$(awk -v a="$module_ir" -v b="$floor_ir" 'BEGIN { printf "%.3f", a / b }')x the floor"
echo "callgrind data: $data and $floor_data (callgrind_annotate or kcachegrind for more)"
