#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (RUNS, default 20000
# inputs; `make fuzz` runs them longer). A crash leaves its input in build-fuzz/. Seed inputs,
# where a target has them, are in fuzz/seeds/TARGET/ (the volume reader's is the example
# platform's volume as `smbios-image build --fv` writes it: random bytes rarely pass a checksum).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-20000}
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-fuzz -j "${JOBS:-$(nproc)}" >/dev/null
for fuzzer in table_edit_fuzzer firmware_volume_fuzzer depex_fuzzer; do
  mkdir -p "build-fuzz/corpus-$fuzzer"
  seeds=()
  [ -d "fuzz/seeds/$fuzzer" ] && seeds=("../fuzz/seeds/$fuzzer")
  (cd build-fuzz && "./$fuzzer" -seed=1 -runs="$runs" -max_len=4096 "corpus-$fuzzer" \
      "${seeds[@]}" > "$fuzzer.log" 2>&1) || { tail -40 "build-fuzz/$fuzzer.log" >&2; exit 1; }
  echo "$fuzzer: $runs inputs, no failure"
done
