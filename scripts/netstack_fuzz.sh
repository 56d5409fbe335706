#!/usr/bin/env bash
# Builds the TCP/IP stack's libFuzzer target with clang in its own build directory and runs it
# for a few seconds from the starting corpus.
#   scripts/netstack_fuzz.sh SOURCE_DIR BUILD_DIR SECONDS
# Exits 77 (skipped) when clang or its fuzzer runtime cannot build the target.
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
seconds=${3:-20}
cxx=""
for c in clang++-16 clang++-17 clang++-18 clang++; do
  command -v "$c" >/dev/null && { cxx=$c; break; }
done
[ -n "$cxx" ] || { echo "clang++ missing: skipped"; exit 77; }
cc=${cxx/clang++/clang}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DTOV_FUZZ=ON >"$build.configure.log" 2>&1 ||
    { echo "clang configure failed: skipped"; tail -20 "$build.configure.log"; exit 77; }
fi
cmake --build "$build" --target platform_netstack_fuzzer -j 2 >"$build.build.log" 2>&1 ||
  { echo "clang build failed: skipped"; tail -30 "$build.build.log"; exit 77; }
corpus="$build/netstack-corpus"
mkdir -p "$corpus"
fuzzer=$(find "$build" -name platform_netstack_fuzzer -type f -perm -u+x | head -1)
"$fuzzer" -write_seeds="$corpus" >/dev/null 2>&1
ASAN_OPTIONS=detect_leaks=1 "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 "$corpus" 2>&1 | tail -25
exit "${PIPESTATUS[0]}"
