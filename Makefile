# Every target does the whole set-up on a fresh machine: packages, configure, build.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run bench clean

deps:
	scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	scripts/run-tests.sh $(PRESET)

run: build
	build/$(PRESET)/bin/kavro $(ARGS)

bench: build
	scripts/run-benchmarks.sh $(PRESET)

clean:
	rm -rf build
