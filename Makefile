# make run   build the module and show reader1 of examples/manifest.yaml
# make test  build the module for every CPython 3.12+ here and run every test
.PHONY: run test clean bench

run:
	@tools/run-example.sh

test:
	@tools/test.sh

bench: ; @tools/bench.sh $(BENCH_ARGS)

clean:
	rm -rf build .venv
