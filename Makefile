# Every target does the whole set-up on a fresh machine: packages, configure, build.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run serve bench clean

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

# ComfyUI's API on 127.0.0.1:8188 over the app's models; ARGS adds options (--port, --listen …).
serve: build
	build/$(PRESET)/bin/kavro-server $(ARGS)

bench: build
	scripts/run-benchmarks.sh $(PRESET)

clean:
	rm -rf build
