# The README's commands. Each does its own set-up on a fresh machine and
# configures through a preset of CMakePresets.json (warnings are errors in
# all of them); the directories below override the presets' own.
BUILD ?= build
BUILD_SAN ?= build-sanitize
BUILD_TSAN ?= build-tsan
BUILD_BENCH ?= build-bench
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build demo test lint test-sanitize test-tsan test-compat bench fuzz install clean

all: build

build:
	@tools/ensure-deps
	cmake --preset default -B "$(BUILD)" $(CMAKE_FLAGS)
	cmake --build "$(BUILD)" -j $(JOBS)

# Runs the demo host, on the project's Python, against the freshly built
# library beside the package staged in the build tree.
demo: build
	PYTHONPATH="$(BUILD)/python" .venv/bin/python examples/host.py $(ARGS)

# Every unit and host test, through CTest, the static checks included.
test: build
	ctest --test-dir "$(BUILD)" --output-on-failure -j $(JOBS)

# CPython's own tests of imports, threads, tracebacks, warnings, inspect,
# debuggers and logging, from the project's Python, run plain and with the
# sensor and its import recorder started from a .pth file: every test must
# end the same on both sides (tools/compat.py; TESTS= picks other modules).
test-compat: build
	@tools/ensure-deps --compat
	.venv/bin/python tools/compat.py -j $(JOBS) "$(BUILD)" $(TESTS)

# Only the static checks: C++ layout (clang-format), ruff, mypy --strict.
lint:
	@tools/ensure-deps
	cmake --preset default -B "$(BUILD)" $(CMAKE_FLAGS)
	ctest --test-dir "$(BUILD)" --output-on-failure -j $(JOBS) -R '^lint_'

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	@tools/ensure-deps
	cmake --preset sanitize -B "$(BUILD_SAN)" $(CMAKE_FLAGS)
	cmake --build "$(BUILD_SAN)" -j $(JOBS)
	ctest --test-dir "$(BUILD_SAN)" --output-on-failure -j $(JOBS)

# A release build of the library and the benchmarks; prints the table of
# ratios measured side by side, with goals.
bench:
	@tools/ensure-deps --bench
	cmake --preset bench -B "$(BUILD_BENCH)" $(CMAKE_FLAGS)
	cmake --build "$(BUILD_BENCH)" -j $(JOBS)
	.venv/bin/python bench/run.py "$(BUILD_BENCH)"

install: build
	cmake --install "$(BUILD)" --prefix "$(or $(PREFIX),/usr/local)"

clean:
	rm -rf "$(BUILD)" "$(BUILD_SAN)" "$(BUILD_TSAN)" "$(BUILD_BENCH)" build-fuzz build-release build-portable build-wheels

# Fuzz the JSON reader and writer with clang and libFuzzer, a bounded time per
# target (FUZZ_SECONDS, default 60).
fuzz:
	@tools/ensure-deps --fuzz
	fuzz/run.sh $(or $(FUZZ_SECONDS),60)

# The threaded stress program under ThreadSanitizer; any report fails.
test-tsan:
	@tools/ensure-deps
	cmake --preset tsan -B "$(BUILD_TSAN)" $(CMAKE_FLAGS)
	cmake --build "$(BUILD_TSAN)" -j $(JOBS) --target thread_stress
	ctest --test-dir "$(BUILD_TSAN)" --output-on-failure

# The sdist and every wheel into dist/ (Linux glibc and musl, x86_64 and
# aarch64, each Python here), built with the pinned Zig toolchain and checked
# with auditwheel; the macOS libraries built and their exports checked; the
# cross-built unit tests run (aarch64 under qemu-user) and the x86_64 glibc
# wheel's tests run with every Python here (tools/build_wheels.py; its
# test-wheel also takes the aarch64 glibc cp311 wheel, under qemu-user).
.PHONY: wheels
wheels:
	@tools/ensure-deps --wheels
	.venv/bin/python tools/build_wheels.py -j $(JOBS) wheels --out dist
	.venv/bin/python tools/build_wheels.py -j $(JOBS) unit-tests x86_64-linux-gnu.2.17 x86_64-linux-musl \
		aarch64-linux-gnu.2.17 aarch64-linux-musl
	for w in dist/*manylinux_2_17_x86_64*.whl; do \
		.venv/bin/python tools/build_wheels.py test-wheel "$$w" || exit 1; done
