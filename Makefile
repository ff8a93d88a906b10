# The two commands of the README: `make run` and `make test`.
# Both install what is missing first (scripts/install-deps.sh is idempotent).

JOBS    ?= $(shell nproc)
BUILD   ?= build
ASAN    ?= build-asan
# Warnings fail these builds (TOLVANE_WERROR); `make WERROR=OFF ...` lets a
# build with another compiler go on past a new warning.
WERROR  ?= ON

.PHONY: run test deps build build-asan bench fuzz package

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DTOLVANE_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

# The whole tree without the window, again with AddressSanitizer and
# UndefinedBehaviorSanitizer in its own build folder.
build-asan: deps
	cmake -S . -B $(ASAN) -G Ninja -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_WITH_GUI=OFF \
	  -DTOLVANE_WERROR=$(WERROR)
	cmake --build $(ASAN) -j $(JOBS)

# Then the pinned trajectory from a second compiler and flag set (clang 14,
# -O3 -march=native: scripts/test-second-build.sh), the emulation thread under ThreadSanitizer and the window's tests under
# AddressSanitizer with leak detection (scripts/test-threads.sh).
# After the tests every fuzz target (libFuzzer, clang) runs TEST_FUZZ_SECONDS
# in one process; `make fuzz` runs each for FUZZ_SECONDS on all cores.
TEST_FUZZ_SECONDS ?= 20
FUZZ_SECONDS ?= 60

test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)
	JOBS=$(JOBS) ./scripts/test-second-build.sh
	JOBS=$(JOBS) ./scripts/test-threads.sh
	FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) FUZZ_JOBS=1 BUILD_JOBS=$(JOBS) ./scripts/fuzz.sh
	./scripts/test-install.sh $(BUILD)

# The Debian package (tolvane_<version>_<arch>.deb in build/).
package: build
	cd $(BUILD) && cpack -G DEB

run: build
	./scripts/run-demo.sh $(BUILD)

# The kernel against its peers (Release, build-bench/; their libraries come
# with install-deps.sh --bench), then tolvane-batch's speed and the window's
# way of driving the thread against it.
bench: build
	./scripts/install-deps.sh --bench
	./bench/compare-kernel.sh
	./bench/batch-speed.sh $(BUILD)
	./bench/window-speed.sh $(BUILD)

# Every fuzz target for FUZZ_SECONDS on all cores (FUZZ_JOBS processes).
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz.sh
