# Short verbs for people; the build itself lives in CMake.
.PHONY: all bootstrap build run test bench lint fuzz-build clean

JOBS ?= $(shell nproc)
PRESET ?= release
WERROR := $(if $(CI),ON,OFF)

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	cmake --preset $(PRESET) -DHALVORA_WERROR=$(WERROR)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/server

test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: bootstrap
	cmake --preset $(PRESET) -DHALVORA_BENCH=ON
	cmake --build --preset $(PRESET) -j $(JOBS)
	bench/run.sh

# Checks that need a configured tree (its compile_commands.json), not a build.
lint: bootstrap
	cmake --preset release
	JOBS=$(JOBS) scripts/lint.sh build

clean:
	rm -rf build build-debug build-asan build-fuzz

# libFuzzer targets (clang); run one with: build-fuzz/fuzz/run-<target>.sh -max_total_time=600
fuzz-build: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
