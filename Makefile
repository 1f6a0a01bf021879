# Short verbs for people; the build itself lives in CMake.
# Each preset builds in its own folder (CMakePresets.json): release in build/, ci (release with
# warnings as errors) in build-ci/, bench in build-bench/; every one writes compile_commands.json.
.PHONY: all bootstrap build run test bench lint lint-threads fuzz-build clean

JOBS ?= $(shell nproc)
PRESET ?= release
# The folder each preset builds in: build/ for release, build-<preset>/ for the others.
BUILD_DIR = $(if $(filter release,$(PRESET)),build,build-$(PRESET))

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./$(BUILD_DIR)/server

test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: bootstrap
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	BUILD_DIR=build-bench bench/run.sh

# The layer, naming and header checks on a configured tree (its compile_commands.json), then
# Clang's lock analysis, which needs a build of its own (lint-threads).
lint: bootstrap
	cmake --preset release
	JOBS=$(JOBS) scripts/lint.sh build
	$(MAKE) lint-threads

clean:
	rm -rf build build-ci build-bench build-debug build-asan build-tsan build-fuzz build-clang

# libFuzzer targets (clang); run one with: build-fuzz/fuzz/run-<target>.sh -max_total_time=600
fuzz-build: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Clang's lock analysis over the whole tree (build-clang/): a member marked
# HALVORA_GUARDED_BY touched without its lock, or a HALVORA_REQUIRES function called without
# it, fails the build.
lint-threads: bootstrap
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
