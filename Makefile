# The two set-up commands of a fresh Debian 12 machine:
#   make run    installs what the build needs, builds the core (release) and runs it
#   make test   installs what the build needs, builds everything (sanitizers on) and runs every test
# and one more for measuring:
#   make bench  builds the release benchmarks and runs them

JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release

.PHONY: deps test run bench configure-test configure-release

deps:
	@scripts/install-deps

configure-test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVELKORA_SANITIZE=ON >/dev/null

configure-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_TESTS=OFF >/dev/null

test: configure-test
	@scripts/check-tree-paths
	@scripts/check-include-direction
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

run: configure-release
	@test -f core/src/main.cpp || { echo "VelkoraCore is not built yet: the core's entry does not exist in this checkout." >&2; exit 1; }
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target VelkoraCore
	$(RELEASE_DIR)/VelkoraCore $(ARGS)

bench: configure-release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velkora_bench
	$(RELEASE_DIR)/bench/velkora_bench $(ARGS)
