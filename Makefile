# The README's commands. Every target installs what is missing first (as root on Debian).
.PHONY: all deps build run test format clean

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
	@git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf build build-freestanding
