#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (JOBS compile jobs) and runs them.
#
#   REPLAY=1          run every seed of fuzz/seeds/TARGET/ once through its target, and every input
#                     of fuzz/replay/TARGET/ (inputs too slow to be seeds: each must finish within
#                     the target's timeout), and nothing else
#   RUNS=N            otherwise: each target runs N inputs (default 20000), one after the other
#   FUZZ_TIME=S       instead of RUNS: each target runs S seconds, up to JOBS targets at a time,
#                     in the background-friendly form `make fuzz` uses
#   FUZZ_CPU=S        instead: each target runs until its process has used S seconds of CPU
#                     (on a busy machine wall time overstates the fuzzing done), up to JOBS at a
#                     time; an existing corpus is continued
#   TARGETS="a b"     only these targets (default: all eight)
#
# Each run starts from the target's seeds and keeps what it finds in build-fuzz/corpus-TARGET;
# its log is build-fuzz/TARGET.log and a crash leaves its input in build-fuzz/. Seeds are made
# by build-fuzz/seed_writer from the example platforms (the volume reader's is the example
# platform's volume as `smbios-image build --fv` writes it: random bytes rarely pass a checksum).
# Every run takes the target's options (max_len, timeout, rss_limit_mb) from the
# build-fuzz/TARGET.options the build writes beside it, as a fuzzing service does, and its
# dictionary build-fuzz/TARGET.dict (both from fuzz/CMakeLists.txt and fuzz/dicts/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
all="startup_fuzzer protocol_fuzzer ready_to_boot_fuzzer platform_reader_fuzzer \
script_reader_fuzzer table_edit_fuzzer firmware_volume_fuzzer depex_fuzzer"
targets=${TARGETS:-$all}
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-fuzz -j "$jobs" >/dev/null

# target_options TARGET: the libFuzzer flags of the target's .options file and its dictionary.
target_options() {
  sed -n 's/^\([a-z_]*\) *= *\(.*\)$/-\1=\2/p' "build-fuzz/$1.options"
  echo "-dict=$1.dict"
  echo "-print_final_stats=1"
}

if [ "${REPLAY:-0}" = 1 ]; then
  for fuzzer in $targets; do
    inputs=()
    for folder in seeds replay; do
      [ -d "fuzz/$folder/$fuzzer" ] && inputs+=("$PWD/fuzz/$folder/$fuzzer"/*)
    done
    [ ${#inputs[@]} -gt 0 ] || continue
    mapfile -t options < <(target_options "$fuzzer")
    (cd build-fuzz && "./$fuzzer" "${options[@]}" "${inputs[@]}" > "$fuzzer-replay.log" 2>&1) ||
      { tail -40 "build-fuzz/$fuzzer-replay.log" >&2; exit 1; }
    echo "$fuzzer: ${#inputs[@]} inputs replayed, no failure"
  done
  exit 0
fi

# run_one TARGET LIMIT [PREFIX]: the corpus is build-fuzz/PREFIXcorpus-TARGET, the log
# build-fuzz/PREFIXTARGET.log (the short runs of the tests use the prefix smoke/, so that they
# never touch a long run's corpus or log).
run_one() {
  local fuzzer=$1 limit=$2 prefix=${3:-} options
  mapfile -t options < <(target_options "$fuzzer")
  mkdir -p "build-fuzz/${prefix}corpus-$fuzzer"
  local seeds=()
  [ -d "fuzz/seeds/$fuzzer" ] && seeds=("$PWD/fuzz/seeds/$fuzzer")
  local log="build-fuzz/${prefix}$fuzzer.log"
  (cd build-fuzz && "./$fuzzer" -seed=1 "$limit" "${options[@]}" "${prefix}corpus-$fuzzer" \
      "${seeds[@]}" > "../$log" 2>&1) || { tail -40 "$log" >&2; return 1; }
  echo "$fuzzer: $(grep -E '^#[0-9]+' "$log" | tail -1)"
}
# run_cpu TARGET SECONDS: runs the target without a time limit and interrupts it (libFuzzer then
# prints its final figures and exits with 72) once its process has used SECONDS of CPU.
run_cpu() {
  local fuzzer=$1 limit=$2 options
  mapfile -t options < <(target_options "$fuzzer")
  mkdir -p "build-fuzz/corpus-$fuzzer"
  local seeds=()
  [ -d "fuzz/seeds/$fuzzer" ] && seeds=("$PWD/fuzz/seeds/$fuzzer")
  local log="build-fuzz/$fuzzer.log"
  (cd build-fuzz && exec "./$fuzzer" -seed=1 "${options[@]}" "corpus-$fuzzer" "${seeds[@]}") \
      >> "$log" 2>&1 &
  local pid=$! ticks cpu=0
  ticks=$(getconf CLK_TCK)
  while kill -0 "$pid" 2>/dev/null; do
    sleep 5
    [ -r "/proc/$pid/stat" ] || break
    cpu=$(awk -v t="$ticks" '{print int(($14 + $15) / t)}' "/proc/$pid/stat")
    if [ "$cpu" -ge "$limit" ]; then
      kill -INT "$pid"
      break
    fi
  done
  local status=0
  wait "$pid" || status=$?
  if [ "$status" != 0 ] && [ "$status" != 72 ]; then
    tail -40 "$log" >&2
    return 1
  fi
  echo "$fuzzer: ${cpu}s CPU: $(grep -E '^#[0-9]+' "$log" | tail -1)"
}
export -f target_options run_one run_cpu

if [ -n "${FUZZ_CPU:-}" ]; then
  printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_cpu {} '"$FUZZ_CPU"
elif [ -n "${FUZZ_TIME:-}" ]; then
  printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {} -max_total_time='"$FUZZ_TIME"
else
  mkdir -p build-fuzz/smoke
  for fuzzer in $targets; do
    run_one "$fuzzer" "-runs=${RUNS:-20000}" smoke/
  done
fi
