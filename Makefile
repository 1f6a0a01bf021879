# Short verbs for people; the build itself lives in CMake.
.PHONY: all bootstrap build run test bench fuzz-build clean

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

clean:
	rm -rf build build-debug build-asan build-fuzz

# libFuzzer targets (clang); run one with: build-fuzz/fuzz/run-<target>.sh -max_total_time=600
fuzz-build: bootstrap
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Clang's lock analysis over the whole tree (build-clang/): a member marked
# HALVORA_GUARDED_BY touched without its lock, or a HALVORA_REQUIRES function called without
# it, fails the build.
.PHONY: lint-threads
lint-threads: bootstrap
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
