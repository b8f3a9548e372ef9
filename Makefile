# The README's commands. Every target installs what is missing first (as root on Debian).
.PHONY: all deps build run test format fuzz bench clean

JOBS ?= $(shell nproc)

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

run: build
	./build/smbios-boot

test: build
	ctest --preset dev -j $(JOBS)

format: deps
	@{ git ls-files -- '*.cpp' '*.h'; git ls-files --others --exclude-standard -- '*.cpp' '*.h'; } \
		| sort -u | xargs -r clang-format -i

fuzz: deps
	RUNS=$${RUNS:-500000} bash scripts/run-fuzzers.sh

bench: build
	./build/table_bench

clean:
	rm -rf build build-freestanding build-fuzz
