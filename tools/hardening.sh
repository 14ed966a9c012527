#!/bin/sh
# tools/hardening.sh [STEP...]: the hardening checks, run by CI after the tests.
#
#   sanitize   the module built with AddressSanitizer and UndefinedBehaviorSanitizer
#              runs the whole test suite (PYTHONMALLOC=malloc, the runtime preloaded);
#              any memory error, undefined behaviour or leak through the module fails
#   threads    the module built with ThreadSanitizer runs the tests of threads,
#              processes and the lookup cache; any report of a data race fails
#   fuzz       each libFuzzer target runs FUZZ_SECONDS (default 60) from the seed
#              corpus, after replaying every saved crash input; fuzz_scanner and
#              fuzz_writer compare the fast paths with libyaml's parser and emitter
#   valgrind   memcheck over tools/valgrind_smoke.py
#
# With no STEP, all four. Build products go under build/hardening/.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
steps=${*:-sanitize threads fuzz valgrind}
out="$root/build/hardening"
mkdir -p "$out"

. tools/lib.sh
newest_python
venv="$root/.venv/$version"
[ -x "$venv/bin/pytest" ] || tools/install.sh "$python" "$venv" >&2
tools/hardening-deps.sh >/dev/null

status=0

sanitize() {
    echo "== sanitize: the test suite against the module built with ASan and UBSan (Python $version)"
    instrumented_build asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    fresh_logs asan
    # Leaks do not change exit codes; they are judged below. Full stacks (slow
    # unwinding) reach from the interpreter into the module.
    ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12" \
        LSAN_OPTIONS="exitcode=0" \
        UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1" \
        instrumented_pytest libasan.so tests || status=1
    "$venv/bin/python" tools/hardening_report.py sanitizers "$logs" "$root/src" || status=1
}

# A fresh directory for a sanitizer's reports, in $logs. Reports go to files,
# so that the tests that read a child's output see only the child's; child
# processes inherit the runtime and write their reports beside.
fresh_logs() {
    logs="$out/$1-logs"
    rm -rf "$logs"
    mkdir -p "$logs"
}

# instrumented_pytest RUNTIME PYTEST-ARGS: pytest against the instrumented
# build, with the sanitizer's runtime (the interpreter is not built with it)
# preloaded and the interpreter's allocator off, so that every allocation is
# seen. The sanitizer's options come as assignments in front of the call.
instrumented_pytest() {
    runtime=$1
    shift
    PYTHONPATH="$build" PYTHONMALLOC=malloc LD_PRELOAD="$(g++ -print-file-name="$runtime")" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
}

# CMake and, where it can be had, ninja on PATH.
need_cmake() {
    generator="Unix Makefiles"
    command -v ninja >/dev/null 2>&1 && generator=Ninja
    if ! command -v cmake >/dev/null 2>&1; then
        "$venv/bin/python" -m pip install -q --disable-pip-version-check cmake ninja
        PATH="$venv/bin:$PATH"
        generator=Ninja
    fi
}

# Configures and builds the module under $out/NAME with extra compiler flags.
instrumented_build() {
    build="$out/$1-$version"
    need_cmake
    cmake -S "$root" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPython_EXECUTABLE="$venv/bin/python" -DCORVANE_EXTRA_FLAGS="$2" >/dev/null
    cmake --build "$build" -j 2 >/dev/null
}

threads() {
    echo "== threads: the tests of threads, processes and the cache against the module built with TSan (Python $version)"
    instrumented_build tsan "-fsanitize=thread -fno-omit-frame-pointer"
    fresh_logs tsan
    # The interpreter is not instrumented: threads it leaves behind at exit
    # (daemon threads, ended on purpose by some tests) are no finding.
    TSAN_OPTIONS="log_path=$logs/tsan:report_thread_leaks=0:exitcode=0" instrumented_pytest libtsan.so \
        tests/test_lookup_cache.py tests/test_threads_and_processes.py tests/test_update_files.py \
        -k "not test_update_files.py or concurrent or lock" || status=1
    if grep -l "WARNING: ThreadSanitizer" "$logs"/* >/dev/null 2>&1; then
        echo "ThreadSanitizer reported:"
        cat "$logs"/*
        status=1
    fi
}

fuzz() {
    seconds=${FUZZ_SECONDS:-60}
    echo "== fuzz: each target for $seconds s"
    need_cmake
    fuzz/build.sh "$out/fuzz" >/dev/null
    for target in fuzz_decode fuzz_roundtrip fuzz_edit fuzz_scanner fuzz_writer; do
        corpus="$out/fuzz/corpus-$target"
        crashes="$out/fuzz/crashes-$target"
        mkdir -p "$corpus" "$crashes"
        seeds="fuzz/corpus/${target#fuzz_}"
        regressions="fuzz/regressions/${target#fuzz_}"
        if [ -d "$regressions" ] && [ -n "$(ls "$regressions")" ]; then
            "$out/fuzz/$target" "$regressions"/* >"$out/fuzz/$target-regressions.log" 2>&1 || {
                echo "$target: a saved crash input fails again:"
                tail -n 40 "$out/fuzz/$target-regressions.log"
                status=1
            }
        fi
        dict=""
        case $target in fuzz_decode | fuzz_edit) dict="-dict=fuzz/manifest.dict" ;; esac
        [ "$target" = fuzz_scanner ] && dict="-dict=fuzz/scanner.dict"
        # shellcheck disable=SC2086
        if "$out/fuzz/$target" $dict -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
                -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$seeds" \
                >"$out/fuzz/$target.log" 2>&1; then
            grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$out/fuzz/$target.log" |
                sed "s/^/$target: /"
        else
            echo "$target: crashed; the input is in $crashes (replay: $out/fuzz/$target FILE)"
            grep -v '^#' "$out/fuzz/$target.log" | tail -n 60
            status=1
        fi
    done
}

valgrind_step() {
    echo "== valgrind: memcheck over tools/valgrind_smoke.py (Python $version)"
    xml="$out/valgrind.xml"
    PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --num-callers=40 --xml=yes --xml-file="$xml" \
        "$venv/bin/python" tools/valgrind_smoke.py 100 || status=1
    "$venv/bin/python" tools/hardening_report.py valgrind "$xml" "$root/src" || status=1
}

for step in $steps; do
    case $step in
        sanitize) sanitize ;;
        threads) threads ;;
        fuzz) fuzz ;;
        valgrind) valgrind_step ;;
        *) echo "unknown step: $step (sanitize, threads, fuzz, valgrind)" >&2; exit 2 ;;
    esac
done
exit $status
