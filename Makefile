# The two commands of a newcomer: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps configure build test demo clean

# The build tool's own make runs below this one: no "Entering directory"
# lines for each of its steps.
MAKEFLAGS += --no-print-directory

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo needs the command and the libraries it loads, nothing else.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target zul_cli
	$(BUILD)/tools/zul demo

clean:
	rm -rf build build-asan build-tsan
