# make run   build the module and show reader1 of examples/manifest.yaml
# make test  build the module for every CPython 3.12+ here (and 3.14, 3.15 in
#            a Debian forky root where the machine lacks them) and run every
#            test, then the hardening checks (sanitizers, bounded fuzzing, valgrind)
# make check the test suite alone, for the newest CPython, on every core
# make wheel  an sdist and, for every CPython 3.12+ here, manylinux wheels
#             for x86-64 and aarch64 with libyaml inside, in dist/
# make bench  the benchmarks, whose tables it writes into docs/benchmarks.md
#             (BENCH_ARGS="--quick" a short run; LSP_ARGS those of benchmarks/lsp.py)
# make clean  removes build/, .venv/ and dist/
.PHONY: run test check clean bench wheel

run:
	@tools/run-example.sh

test:
	@tools/test.sh

check:
	@QUICK=1 tools/test.sh

wheel:
	@tools/wheel.sh

bench: ; @LSP_ARGS='$(LSP_ARGS)' tools/bench.sh $(BENCH_ARGS)

# Never through a mount left in build/ (by tools/forky-root.sh, killed
# outright where it had to mount in the machine's namespace): its next run
# undoes them.
clean:
	@if [ -r /proc/self/mountinfo ] && awk -v d="$(CURDIR)/build/" 'index($$5, d) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then \
	    echo "error: build/ still has mounts; run tools/forky-root.sh true to undo them, then make clean" >&2; exit 1; fi
	rm -rf build .venv dist
