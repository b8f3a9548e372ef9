# The README's commands. Every target installs what is missing first (as root on Debian), and
# every build uses JOBS parallel jobs (default: all cores; `make test JOBS=4`).
.PHONY: all deps build run test format fuzz bench clean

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

fuzz: deps
	RUNS=$${RUNS:-500000} JOBS=$(JOBS) bash scripts/run-fuzzers.sh

bench: build
	./build/table_bench

clean:
	rm -rf build build-release build-freestanding build-fuzz
