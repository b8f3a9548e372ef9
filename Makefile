# The README's commands. Every target installs what is missing first (as root on Debian), and
# every build uses JOBS parallel jobs (default: all cores; `make test JOBS=4`).
.PHONY: all deps build release run test format fuzz soak bench clean

JOBS ?= $(shell nproc)

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

# The tools optimized and without sanitizers, in build-release/ (the release preset's smbios-run:
# smbios-boot, smbios-image, their man pages and completion, the driver image). Every command of
# the docs runs these.
release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: release
	./build-release/smbios-boot

# The release tools too: the docs' commands are tested with what `make run` builds.
test: build release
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

# Optimized and without sanitizers (the bench preset), only the benchmark program; then each
# operation's ratio to its baseline measured in the same run.
BENCH_FLAGS ?= --benchmark_repetitions=3
bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	./build-bench/table_bench $(BENCH_FLAGS) --benchmark_out=build-bench/bench.json \
		--benchmark_out_format=json
	python3 scripts/plot-bench.py build-bench/bench.json

clean:
	rm -rf build build-release build-freestanding build-fuzz build-bench
