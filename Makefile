# Front doors: `make run` and `make test`.
# JOBS= fixes the number of parallel compiles (and tests); by default it follows the cores and
# the memory available when each build starts (scripts/jobs.sh).
BUILD ?= build/release
ASAN_BUILD ?= build/asan
FUZZ_BUILD ?= build/fuzz
TSAN_BUILD ?= build/tsan
CLANG_BUILD ?= build/clang
FUZZ_SECONDS ?= 60
# WERROR=ON makes every compiler warning an error (FERRY_WERROR); CI builds with it.
WERROR ?= OFF
RELEASE_JOBS = $(or $(JOBS),$(shell bash scripts/jobs.sh release))
ASAN_JOBS = $(or $(JOBS),$(shell bash scripts/jobs.sh asan))
TEST_JOBS = $(or $(JOBS),$(shell nproc))
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: deps configure configure-asan build build-ferry build-asan run test test-release test-asan \
        test-unit test-tsan test-clang build-clang bench soak clean build-fuzz fuzz fuzz-ci

deps:
	@bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DFERRY_WERROR=$(WERROR) >/dev/null

configure-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRY_SANITIZE=ON -DFERRY_WERROR=$(WERROR) >/dev/null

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

# The product and every test built by clang 14 (Release, warnings as errors with WERROR=ON);
# test-clang runs the quick tests (label "unit") of that build.
build-clang:
	@FERRY_DEPS_FUZZ=1 bash scripts/deps.sh
	cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DFERRY_WERROR=$(WERROR) >/dev/null
	cmake --build $(CLANG_BUILD) -j $(RELEASE_JOBS)

test-clang: build-clang
	cd $(CLANG_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L unit

# ThreadSanitizer over the tests that run ferry on several threads (CMakeLists.txt picks them).
# Each runs up to three times: a race shows only when the threads happen to meet. Reports that
# are not ferry's are suppressed in tests/tsan.supp, each with its reason. GCC 12's TSan aborts
# with "unexpected memory mapping" where the kernel randomises mmap with more than 28 bits
# (vm.mmap_rnd_bits, 32 on some distributions): with ASLR off (setarch -R, where the container
# allows it) the mappings land where TSan expects them.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRY_TSAN=ON -DFERRY_WERROR=$(WERROR) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(ASAN_JOBS)
	cd $(TSAN_BUILD) && \
	  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp" \
	  $$(setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R) \
	  ctest --output-on-failure -j $(TEST_JOBS) --repeat until-fail:3

# libFuzzer targets (clang, ASan+UBSan), each run for FUZZ_SECONDS; see fuzz/run.sh. WERROR=ON
# makes their warnings errors too.
build-fuzz:
	@FERRY_DEPS_FUZZ=1 bash scripts/deps.sh
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DFERRY_FUZZ=ON -DBUILD_TESTING=OFF -DFERRY_WERROR=$(WERROR) >/dev/null
	cmake --build $(FUZZ_BUILD) --target fuzz_targets -j $(ASAN_JOBS)

fuzz: build-fuzz
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=20

bench: build
	bash bench/compare
	bash bench/compare_mux

# 9000 held sessions, 100 000 churned, 500 byte-exact streams through a node on loopback; fails
# unless the node gives back its descriptors, memory and tasks and counts every user's traffic.
soak: build
	$(BUILD)/bench/ferry-soak --ferry $(BUILD)/ferry

clean:
	rm -rf build

# Installs the Release executable, the systemd unit and the example configuration.
# PREFIX (default /usr/local) and DESTDIR are honoured; the unit's ExecStart follows PREFIX.
PREFIX ?= /usr/local
SYSCONFDIR ?= /etc
UNITDIR ?= /lib/systemd/system
.PHONY: install
install:
	@test -x $(BUILD)/ferry || { echo "no $(BUILD)/ferry: run make build-ferry first"; exit 1; }
	install -D -m 0755 $(BUILD)/ferry $(DESTDIR)$(PREFIX)/bin/ferry
	install -d $(DESTDIR)$(UNITDIR)
	sed -e 's|/usr/local/bin/ferry|$(PREFIX)/bin/ferry|' -e 's|/usr/local/share/doc|$(PREFIX)/share/doc|' \
	  -e 's|/etc/ferry/|$(SYSCONFDIR)/ferry/|' packaging/ferry.service > $(DESTDIR)$(UNITDIR)/ferry.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/ferry.service
	install -D -m 0644 config.example.toml $(DESTDIR)$(PREFIX)/share/doc/ferry/config.example.toml
	install -D -m 0644 docs/deploy.md $(DESTDIR)$(PREFIX)/share/doc/ferry/deploy.md
	install -D -m 0644 docs/behaviour.md $(DESTDIR)$(PREFIX)/share/doc/ferry/behaviour.md
	install -D -m 0644 docs/registry.md $(DESTDIR)$(PREFIX)/share/doc/ferry/registry.md
	install -D -m 0755 scripts/registry-example.py $(DESTDIR)$(PREFIX)/share/doc/ferry/registry-example.py
	@test -e $(DESTDIR)$(SYSCONFDIR)/ferry/config.toml || \
	  install -D -m 0600 config.example.toml $(DESTDIR)$(SYSCONFDIR)/ferry/config.toml
