# Front doors: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build/release
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan

.PHONY: deps build build-asan run test test-release test-asan test-tsan bench clean

deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRY_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@bash scripts/make-config.sh config.toml
	$(BUILD)/ferry -config config.toml

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

# ThreadSanitizer over the tests that run ferry on several threads (CMakeLists.txt picks them).
# Each runs up to three times: a race shows only when the threads happen to meet. Reports that
# are not ferry's are suppressed in tests/tsan.supp, each with its reason. GCC 12's TSan aborts
# with "unexpected memory mapping" where the kernel randomises mmap with more than 28 bits
# (vm.mmap_rnd_bits, 32 on some distributions): with ASLR off (setarch -R, where the container
# allows it) the mappings land where TSan expects them.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRY_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && \
	  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp" \
	  $$(setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R) \
	  ctest --output-on-failure -j $(JOBS) --repeat until-fail:3

bench: build
	bash bench/compare

clean:
	rm -rf build
