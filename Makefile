# The README's commands. Each does its own set-up on a fresh machine.
BUILD ?= build
BUILD_SAN ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build demo test test-sanitize bench install clean

all: build

build:
	@tools/ensure-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Runs the demo host against the freshly built library, whose path the build
# writes down.
demo: build
	SORVEL_LIB="$$(cat "$(BUILD)/sorvel_oss.path")" python3 examples/host.py $(ARGS)

# Every unit and host test, through CTest.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	@tools/ensure-deps
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVEL_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

# A release build of the library and the benchmarks; prints the table of
# ratios measured side by side, with goals.
bench:
	@tools/ensure-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_BENCH=ON -DSORVEL_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	python3 bench/run.py build-bench

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) build-bench build-fuzz build-tsan

# Fuzz the JSON reader and writer with clang and libFuzzer, a bounded time per
# target (FUZZ_SECONDS, default 60).
.PHONY: fuzz test-tsan
fuzz:
	@tools/ensure-deps --fuzz
	fuzz/run.sh $(or $(FUZZ_SECONDS),60)

# The threaded stress program under ThreadSanitizer; any report fails.
test-tsan:
	@tools/ensure-deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVEL_SANITIZE=thread -DSORVEL_TSAN=ON -DSORVEL_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target thread_stress
	ctest --test-dir build-tsan --output-on-failure
