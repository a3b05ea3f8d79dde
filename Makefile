# The two commands of a newcomer: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps configure build test demo windows clean

# The build tool's own make runs below this one: no "Entering directory"
# lines for each of its steps.
MAKEFLAGS += --no-print-directory

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every registered test runs: one that skips fails the run (scripts/run-tests).
test: build
	scripts/run-tests $(BUILD) $(JOBS)

# The demo needs the command and the libraries it loads, nothing else.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target zul_cli
	$(BUILD)/tools/zul demo

# zul.dll and zul.exe for 32-bit and 64-bit Windows, cross-built, with the
# Windows test suites run under wine (docs/windows.md); the Linux command
# is built too, as the peer of zul.exe in the round trips.
windows:
	scripts/install-deps
	scripts/install-deps --windows
	JOBS=$(JOBS) scripts/windows-suite

clean:
	rm -rf build build-asan build-tsan build-fuzz build-win32 build-win64
