# Thin wrapper over scripts/setup, CMake and CTest.
BUILD_DIR ?= build
SANITIZE ?= OFF
JOBS ?= $(shell nproc)
CONFIG ?= examples/veltrane.toml

export BUILD_DIR SANITIZE

.PHONY: all setup build run test bench clean

all: build

setup:
	scripts/setup

build: setup
	cmake --build $(BUILD_DIR) -j $(JOBS)

# One real scan cycle over the demo target; prints where the report went. Builds only the
# command and the stand-in provider it runs, not the test suite.
run: setup
	cmake --build $(BUILD_DIR) -j $(JOBS) --target veltrane_cli veltrane_demo_llm
	scripts/run-demo $(BUILD_DIR) $(CONFIG)

test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

bench:
	BUILD_DIR=build-bench BENCH=ON scripts/setup
	cmake --build build-bench -j $(JOBS) --target bench_all
	build-bench/bench/bench_log_health
	build-bench/bench/bench_cycle --dir build-bench/cycle-target $(BENCH_CYCLE_ARGS)
	build-bench/bench/bench_mcp_console
	build-bench/bench/bench_http_wait
	build-bench/bench/bench_secret
	build-bench/bench/bench_memory --dir build-bench/memory $(BENCH_MEMORY_ARGS)

clean:
	rm -rf $(BUILD_DIR) build-bench
