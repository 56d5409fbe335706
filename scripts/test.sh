#!/usr/bin/env bash
# Builds once with AddressSanitizer and UndefinedBehaviorSanitizer (-O1 -g1, each target's
# sources compiled in unity files of up to eight) and runs every test through CTest. Prints the
# build's duration.
set -euo pipefail
build=${1:-build-test}
jobs=${2:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOV_SANITIZE=ON -DTOV_WERROR=ON -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" >/dev/null
start=$(date +%s)
cmake --build "$build" -j "$jobs"
echo "build took $(( $(date +%s) - start )) s"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900
