#!/usr/bin/env bash
# Builds the fuzz targets exactly as the continuous-fuzzing service does and runs each of them
# for a few seconds from what the build put beside it, as the service would: the service's own
# build script (.clusterfuzzlite/build.sh), run from the source tree with the environment the
# service sets for it (CC, CXX, CFLAGS, CXXFLAGS, LIB_FUZZING_ENGINE, SANITIZER, SRC, WORK,
# OUT, with the flags of the service's build for the sanitizer), then every target checked for
# its TARGET.options, TARGET.dict and TARGET_seed_corpus.zip and run with them.
#
#   SANITIZER=address     or undefined: which of the service's two builds
#   RUN_SECONDS=5         how long each target runs
#   JOBS                  compile jobs (default: all cores)
#
# The one difference from the service: it adds -stdlib=libc++ to CXXFLAGS and builds the two
# libraries the targets link from source with it (.clusterfuzzlite/Dockerfile); here the
# system's libraries, built against libstdc++, are linked, so CXXFLAGS leave it out.
# Everything goes to build-service/: the build's log, WORK, and OUT with the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
service=$root/build-service
export SANITIZER=${SANITIZER:-address}
export FUZZING_ENGINE=libfuzzer FUZZING_LANGUAGE=c++ ARCHITECTURE=x86_64
export CC=clang CXX=clang++
undefined_checks=array-bounds,bool,builtin,enum,function,integer-divide-by-zero,null,object-size
undefined_checks=$undefined_checks,return,returns-nonnull-attribute,shift,signed-integer-overflow
undefined_checks=$undefined_checks,unreachable,vla-bound,vptr
case $SANITIZER in
  address) sanitizer_flags="-fsanitize=address -fsanitize-address-use-after-scope" ;;
  undefined)
    sanitizer_flags="-fsanitize=$undefined_checks,unsigned-integer-overflow"
    sanitizer_flags="$sanitizer_flags -fno-sanitize-recover=$undefined_checks" ;;
  *) echo "SANITIZER must be address or undefined" >&2; exit 2 ;;
esac
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only"
CFLAGS="$CFLAGS -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION $sanitizer_flags -fsanitize=fuzzer-no-link"
export CXXFLAGS=$CFLAGS
export LIB_FUZZING_ENGINE=-fsanitize=fuzzer
export SRC=$service/src WORK=$service/work-$SANITIZER OUT=$service/out-$SANITIZER
mkdir -p "$SRC" "$WORK" "$OUT"
# The run-time options the service gives the sanitizers.
export ASAN_OPTIONS=alloc_dealloc_mismatch=0:allocator_may_return_null=1:check_malloc_usable_size=0:detect_container_overflow=1:detect_odr_violation=0:detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_fatal=0:handle_abort=1:handle_segv=1:handle_sigill=1:max_uar_stack_size_log=16:print_scariness=1:quarantine_size_mb=10:strict_memcmp=1:symbolize=1:use_sigaltstack=1:dedup_token_length=3
export UBSAN_OPTIONS=print_stacktrace=1:print_summary=1:silence_unsigned_overflow=1:halt_on_error=1:dedup_token_length=3

log=$service/build-$SANITIZER.log
bash .clusterfuzzlite/build.sh > "$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }

# Every target has its dictionary in fuzz/dicts/.
status=0
for dict in fuzz/dicts/*.dict; do
  target=$(basename "$dict" .dict)
  for file in "$target" "$target.options" "$target.dict" "${target}_seed_corpus.zip"; do
    [ -e "$OUT/$file" ] || { echo "$target: $OUT/$file is missing" >&2; status=1; }
  done
  [ -x "$OUT/$target" ] || continue
  run=$WORK/run/$target
  rm -rf "$run" && mkdir -p "$run/corpus" "$run/seeds"
  python3 -m zipfile -e "$OUT/${target}_seed_corpus.zip" "$run/seeds"
  mapfile -t options < <(sed -n 's/^\([a-z_]*\) *= *\(.*\)$/-\1=\2/p' "$OUT/$target.options")
  if (cd "$run" && "$OUT/$target" "${options[@]}" -dict="$OUT/$target.dict" \
        -max_total_time="${RUN_SECONDS:-5}" -print_final_stats=1 corpus seeds > log 2>&1); then
    echo "$target ($SANITIZER): $(grep -E '^#[0-9]+' "$run/log" | tail -1)"
  else
    tail -40 "$run/log" >&2
    echo "$target ($SANITIZER): failed, log in $run/log" >&2
    status=1
  fi
done
exit $status
