# Thin wrapper over CMake.  `make test` builds and runs the whole suite twice,
# a plain build and one under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the thread tests in a small ThreadSanitizer build.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
PREFIX ?= /usr/local

.PHONY: all deps build install test test-plain test-asan test-fuzz fuzz fuzz-build test-tsan bench bench-all demo clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The runtime, its headers, pkg-config file and CMake package, the plug-ins
# and the programs under PREFIX (make install PREFIX=$HOME/.local).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPB_SANITIZE=ON -DPB_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Only the runtime, dudi~, the onset pipeline and the thread tests; any race fails them.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_TSAN=ON -DPB_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# libFuzzer harnesses (fuzz/), built with clang under ASan and UBSan.
# `make fuzz FUZZ_SECONDS=N` runs each for N seconds; `make test` replays
# each over its seed corpus and kept crash inputs.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DPB_FUZZ=ON -DPB_TESTS=OFF -DPB_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@scripts/fuzz.sh run $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

test: test-plain test-asan test-fuzz test-tsan

# The main job on the embedded example: synthesise a drum recording, learn
# its instruments, classify a groove, print the attacks, a summary and a plot.
demo: build
	@scripts/demo.sh $(BUILD)

# The README's benchmark table, measured afresh in a few minutes, with the
# date and the load (also written to $(BUILD)/bench-table.md).
# BENCH_AGAINST=REV adds the dudi~ core's time per frame against git
# revision REV, measured in one process.
bench: build
	@scripts/deps.sh bench
	@scripts/bench-table.py $(if $(BENCH_AGAINST),--against $(BENCH_AGAINST)) $(BUILD)

# Every benchmark program in full, the quality benchmark among them (long).
# bench_dudi_ab compares two builds: scripts/bench-ab.sh runs it.
bench-all: build
	@scripts/deps.sh bench
	@for b in $(BUILD)/bin/bench_*; do \
	  [ "$$b" = $(BUILD)/bin/bench_dudi_ab ] && continue; echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
