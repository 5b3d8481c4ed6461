# Front doors: `make run` and `make test`.
# JOBS= fixes the number of parallel compiles (and tests); by default it follows the cores and
# the memory available when each build starts (scripts/jobs.sh).
BUILD ?= build/release
ASAN_BUILD ?= build/asan
RELEASE_JOBS = $(or $(JOBS),$(shell bash scripts/jobs.sh release))
ASAN_JOBS = $(or $(JOBS),$(shell bash scripts/jobs.sh asan))
TEST_JOBS = $(or $(JOBS),$(shell nproc))
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: deps configure configure-asan build build-ferry build-asan run test test-release test-asan \
        test-unit bench clean

deps:
	@bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

configure-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRY_SANITIZE=ON >/dev/null

build: configure
	cmake --build $(BUILD) -j $(RELEASE_JOBS)

# The executable alone, without the tests and benchmarks.
build-ferry: configure
	cmake --build $(BUILD) -j $(RELEASE_JOBS) --target ferry

build-asan: configure-asan
	cmake --build $(ASAN_BUILD) -j $(ASAN_JOBS)

run: build-ferry
	@bash scripts/make-config.sh config.toml
	$(BUILD)/ferry -config config.toml

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(TEST_JOBS)

test: test-release test-asan

# The quick tests (label "unit"), Release only: builds just their executables.
test-unit: configure
	cmake --build $(BUILD) -j $(RELEASE_JOBS) --target unit_tests
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L unit

bench: build
	bash bench/compare

clean:
	rm -rf build
