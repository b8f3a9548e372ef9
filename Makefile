# The README's commands. Every target installs what is missing first (as root on Debian), and
# every build uses JOBS parallel jobs (default: all cores; `make test JOBS=4`).
.PHONY: all deps build run test format fuzz soak bench clean

JOBS ?= $(shell nproc)

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

# An optimized build without sanitizers, of only what it runs (the release preset's smbios-run).
run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	./build-release/smbios-boot

test: build
	JOBS=$(JOBS) ctest --preset dev -j $(JOBS)

format: deps
	@{ git ls-files -- '*.cpp' '*.h'; git ls-files --others --exclude-standard -- '*.cpp' '*.h'; } \
		| sort -u | xargs -r clang-format -i

# Every fuzz target for FUZZ_TIME seconds (default 600), JOBS targets at a time.
fuzz: deps
	FUZZ_TIME=$${FUZZ_TIME:-600} JOBS=$(JOBS) bash scripts/run-fuzzers.sh

# The long soak: a million random protocol operations on one simulated boot (SOAK_OPERATIONS).
soak: build
	SMBIOS_SOAK_OPERATIONS=$${SOAK_OPERATIONS:-1000000} ./build/lifecycle_tests --gtest_filter='Soak.*'

bench: build
	./build/table_bench

clean:
	rm -rf build build-release build-freestanding build-fuzz
