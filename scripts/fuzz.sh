#!/usr/bin/env bash
# The clang build of the fuzz targets, and their runs.
#   scripts/fuzz.sh build [BUILD_DIR]              configure (once) and build every target
#   scripts/fuzz.sh run NAME SECONDS [BUILD_DIR]   run one target for SECONDS from its seed corpus
#   scripts/fuzz.sh list [BUILD_DIR]               the targets, their corpus and flags
# BUILD_DIR is build-fuzz in the source tree unless given. The build uses TOV_FUZZ_JOBS jobs
# (the cores, at most 4, by default).
#
# Exits 77 (skipped) only when no clang is installed. A failed configure or build, a crash,
# a hang, a leak, a sanitizer report or a broken rule of the target fails (1).
#
# A run never writes the tree: the inputs it finds go to BUILD_DIR/corpus/NAME (so a second
# run goes on from them), a failing input to BUILD_DIR/artifacts/. For a long run by hand:
#   scripts/fuzz.sh build && scripts/fuzz.sh run netstack_packet 900
set -uo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cmd=${1:-}

usage() {
  sed -n '2,5p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

find_clang() {
  cxx=""
  for c in clang++-16 clang++-17 clang++-18 clang++; do
    if command -v "$c" >/dev/null; then
      cxx=$c
      break
    fi
  done
  if [ -z "$cxx" ]; then
    echo "no clang++ installed: skipped"
    exit 77
  fi
  cc=${cxx/clang++/clang}
}

case "$cmd" in
build)
  find_clang
  build=${2:-$src/build-fuzz}
  mkdir -p "$build"
  jobs=${TOV_FUZZ_JOBS:-$(nproc)}
  [ "$jobs" -gt 4 ] && [ -z "${TOV_FUZZ_JOBS:-}" ] && jobs=4
  if [ ! -f "$build/build.ninja" ]; then
    if ! cmake -S "$src" -B "$build" -G Ninja -DTOV_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELEASE="-O1 -gline-tables-only" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$build/configure.log" 2>&1; then
      echo "fuzz build: configure failed"
      tail -40 "$build/configure.log"
      rm -f "$build/build.ninja"
      exit 1
    fi
  fi
  TIMEFORMAT="fuzz build: %R s wall, %U s user, %S s system ($jobs jobs, $cxx)"
  time {
    cmake --build "$build" --target tov_fuzzers -j "$jobs" >"$build/build.log" 2>&1
    rc=$?
  }
  if [ "$rc" -ne 0 ]; then
    echo "fuzz build failed (full log: $build/build.log)"
    grep -E -A12 '^FAILED:' "$build/build.log" | grep -v '^\[' | head -80
    tail -5 "$build/build.log"
    exit 1
  fi
  cut -f1 "$build/fuzz_targets.tsv" | tr '\n' ' '
  echo
  ;;
run)
  find_clang
  name=${2:-}
  seconds=${3:-}
  [ -n "$name" ] && [ -n "$seconds" ] || usage
  build=${4:-$src/build-fuzz}
  line=$(awk -F'\t' -v n="$name" '$1 == n' "$build/fuzz_targets.tsv" 2>/dev/null)
  if [ -z "$line" ]; then
    echo "no fuzz target $name in $build (scripts/fuzz.sh build first)"
    exit 1
  fi
  IFS=$'\t' read -r _ bin corpus args <<<"$line"
  if [ ! -x "$bin" ]; then
    echo "$bin is missing: the fuzz build failed or did not run"
    exit 1
  fi
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/artifacts"
  log="$build/run-$name.log"
  # The sanitizers take the symbolizer by its real path only.
  sym=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
  if [ -n "$sym" ]; then
    ASAN_SYMBOLIZER_PATH=$(readlink -f "$sym")
    export ASAN_SYMBOLIZER_PATH UBSAN_SYMBOLIZER_PATH=$ASAN_SYMBOLIZER_PATH
  fi
  # shellcheck disable=SC2086
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -error_exitcode=1 -timeout_exitcode=1 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" $args "$work" "$corpus" >"$log" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "fuzz target $name failed ($rc); log: $log"
    grep -E '^(fuzz rule broken|==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -5
    grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse|INITED)' "$log" | grep -v -E '^\s+#[0-9]+ .*(libc\.so|fuzzer::|_start)' | tail -60
    for a in $(grep -o -E "$build/artifacts/$name-[a-z]+-[0-9a-f]+" "$log" | sort -u); do
      echo "input $a:"
      od -A x -t x1z -v "$a" | head -40
    done
    exit 1
  fi
  grep -E '^(#[0-9]+\s+(INITED|DONE)|stat::number_of_executed_units|stat::peak_rss_mb)' "$log"
  ;;
list)
  build=${2:-$src/build-fuzz}
  cat "$build/fuzz_targets.tsv"
  ;;
*)
  usage
  ;;
esac
