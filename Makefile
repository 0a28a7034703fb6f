# The front door: `make run` builds and starts the program, `make test`
# builds and runs every test. Each installs the Debian packages it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test unit-tests tidy test-asan fuzz fuzz-build test-fuzz format check-format deps test-deps deb-deps install deb check-package clean

# The sanitized build that `make test` runs all the tests in again, and the
# fuzzing build (clang's libFuzzer) with its targets, one per *_fuzz.cpp under src/.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZERS := $(sort $(basename $(notdir $(shell find src -name '*_fuzz.cpp'))))
# `make fuzz` runs every target this long, all side by side; `make test` runs
# them for FUZZ_TEST_SECONDS.
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 30

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

deb-deps:
	@scripts/install-deps --deb

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kestravo kestravo-preview
	@scripts/run-kestravo $(BUILD)

# The build folder is configured again first: one that `make run` made before
# the test packages were installed finds them now (libfuse3, for a test's own
# file system). Then two lanes of stages run side by side, each stage's
# output printed whole when it ends (scripts/run-stage; every log stays in
# $(BUILD)/stages), and a lane stops at a stage that fails, the other before
# its next stage: the suites (the build and its tests, the sanitized build's,
# the fuzz targets) and the checks (the code's format, clang-tidy, which
# needs only the configured build, and the Debian package). What only keeps processors busy
# beside the build and the tests (the other builds, clang-tidy, the fuzzers)
# runs at a lower priority ($(TEST_NICE)), so that the build goes first and
# the tests, which wait on timers and deadlines, get a processor when they
# need one.
TEST_SUITES = build unit-tests test-asan test-fuzz
TEST_CHECKS = check-format tidy check-package
TEST_NICE = nice -n 10
NICE ?=
test: test-deps $(BUILD)/CMakeCache.txt $(ASAN_BUILD)/CMakeCache.txt $(FUZZ_BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@rm -f $(BUILD)/stages/failed
	@lane() { for stage; do [ ! -e $(BUILD)/stages/failed ] || return 1; \
	            scripts/run-stage $(BUILD) $$stage $(MAKE) --no-print-directory $$stage \
	              NICE='$(TEST_NICE)' || { touch $(BUILD)/stages/failed; return 1; }; done; }; \
	  lane $(TEST_SUITES) & suites=$$!; lane $(TEST_CHECKS) & checks=$$!; \
	  status=0; wait $$suites || status=1; wait $$checks || status=1; exit $$status

# The tests of the build, then the tests it skipped with the reason each gave.
unit-tests: $(BUILD)/CMakeCache.txt
	status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || status=$$?; \
	  scripts/skip-reasons $(BUILD); exit $$status

# clang-tidy with the checks in .clang-tidy, in parallel, over every source of
# the build (the program, its tests, the end-to-end driver and the benchmark,
# from the build's compile_commands.json), the fuzz targets (from the fuzzing
# build's) and the headers they include; any finding fails it.
TIDY = $(NICE) run-clang-tidy -j $(JOBS) -quiet
TIDY_NOISE = -e '^[0-9]* warnings* generated' -e '^Suppressed' -e '^Use -header-filter' \
             -e '^clang-tidy-14 ' -e '^Running clang-tidy'
tidy: test-deps $(BUILD)/CMakeCache.txt $(FUZZ_BUILD)/CMakeCache.txt
	@echo "clang-tidy over the sources in $(BUILD) and the fuzz targets"
	@{ $(TIDY) -p $(BUILD) '$(CURDIR)/(src|tests|bench)/' && \
	   $(TIDY) -p $(FUZZ_BUILD) '$(CURDIR)/src/.*_fuzz\.cpp$$'; } >$(BUILD)/tidy.log 2>&1 \
	  || { grep -v $(TIDY_NOISE) $(BUILD)/tidy.log; echo "clang-tidy found problems"; exit 1; }
	@echo "clang-tidy: no findings"

# clang-format with the style in .clang-format over every C++ source and
# header of the tree: `make format` formats them in place, `make check-format`
# fails on any difference, showing each.
format: test-deps
	@scripts/check-format --fix

check-format: test-deps
	@scripts/check-format

# Every test again in a build with AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer; any report fails it.
$(ASAN_BUILD)/CMakeCache.txt: | test-deps
	cmake -S . -B $(ASAN_BUILD) -DKESTRAVO_SANITIZE=ON $(CMAKE_FLAGS)

test-asan: test-deps $(ASAN_BUILD)/CMakeCache.txt
	$(NICE) cmake --build $(ASAN_BUILD) -j $(JOBS)
	scripts/run-sanitized-tests $(ASAN_BUILD) $(JOBS)

$(FUZZ_BUILD)/CMakeCache.txt: | test-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DKESTRAVO_FUZZ=ON $(CMAKE_FLAGS)

fuzz-build: test-deps $(FUZZ_BUILD)/CMakeCache.txt
	$(NICE) cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZERS)

fuzz: fuzz-build
	$(NICE) scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZERS)

test-fuzz:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_TEST_SECONDS)

# PREFIX and DESTDIR as usual: make install PREFIX=/usr/local DESTDIR=/tmp/stage
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# `make deb`: the source package and the binary package, built by
# dpkg-buildpackage (with debian/) from a copy of the tree in $(BUILD)/deb,
# where they land; the package's unit and end-to-end tests run in the build,
# unless DEB_BUILD_OPTIONS=nocheck. It needs only the build packages and
# debhelper.
deb: deb-deps
	scripts/build-deb $(BUILD)/deb -us -uc -j$(JOBS)

# The package checked as Debian checks one: two builds that must give the
# same .deb, blhc, hardening-check, lintian, autopkgtest and piuparts (in a
# Debian 12 chroot kept in $(BUILD)/piuparts). Part of `make test`;
# autopkgtest and piuparts need root.
check-package: test-deps
	$(NICE) scripts/check-package $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)

# `make bench`: a Release build's figures measured beside their anchors,
# printed as one table (bench/bench_main.cpp, a file per figure beside it).
# Anchors that need Ghostscript show "not installed" without it.
BENCH_BUILD ?= build-release
.PHONY: bench
bench: test-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target kestravo-bench
	$(BENCH_BUILD)/bench/kestravo-bench
