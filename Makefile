# The two set-up commands of a fresh Debian 12 machine:
#   make run    installs what the build needs, builds the core, both shells and their web
#               interfaces (release) and starts the desktop app `velkora` (the core alone when
#               there is no display); ARGS=... goes to the program it starts
#   make test   installs what the build needs, builds everything (sanitizers on) and runs every test
# and a few more:
#   make run-simple  the same with the simple interface `velkora-simple`
#   make bench       builds the release benchmarks and runs them
#   make fuzz        builds the fuzz targets (clang) and runs each for FUZZ_SECONDS (default 60)

JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps test run run-simple build-release bench fuzz configure-test configure-release configure-fuzz

deps:
	@scripts/install-deps

configure-test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVELKORA_SANITIZE=ON >/dev/null

configure-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_TESTS=OFF >/dev/null

configure-fuzz: deps
	@cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null

# The fuzz targets replay their seed corpora once (seconds), so that a fixed finding stays fixed.
test: configure-test configure-fuzz
	@scripts/check-tree-paths
	@scripts/check-include-direction
	@scripts/check-web-imports
	cmake --build $(TEST_DIR) -j $(JOBS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	fuzz/run $(FUZZ_DIR) replay
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

fuzz: configure-fuzz
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	fuzz/run $(FUZZ_DIR) fuzz $(FUZZ_SECONDS)

build-release: configure-release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target VelkoraCore velkora velkora-simple

# The shells need a display (X11 or Wayland); without one the core runs alone, as a service.
run: build-release
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(RELEASE_DIR)/velkora $(ARGS); \
	else \
	  echo "make run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running VelkoraCore alone" >&2; \
	  exec $(RELEASE_DIR)/VelkoraCore $(ARGS); \
	fi

run-simple: build-release
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "make run-simple: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)" >&2; exit 1; \
	fi
	exec $(RELEASE_DIR)/velkora-simple $(ARGS)

bench: configure-release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velkora_bench
	$(RELEASE_DIR)/bench/velkora_bench $(ARGS)
