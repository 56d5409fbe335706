#!/usr/bin/env bash
# Builds the TCP/IP stack's unit tests with ThreadSanitizer in a build directory of their
# own (only the targets those tests need) and runs them, the multi-threaded stress test
# included.
#   scripts/netstack_tsan.sh SOURCE_DIR BUILD_DIR [GTEST_FILTER]
# A build that fails fails the run: the compiler is part of what the setup installs.
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
filter=${3:-*}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOV_SANITIZE=OFF -DTOV_TSAN_BUILD=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -fsanitize=thread" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1 -fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" "${launcher[@]}" >"$build.configure.log" 2>&1 ||
    { echo "tsan configure failed"; tail -20 "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target platform_netstack_test -j 2 >"$build.build.log" 2>&1 ||
  { echo "tsan build failed"; tail -30 "$build.build.log"; exit 1; }
test=$(find "$build" -name platform_netstack_test -type f -perm -u+x | head -1)
# Any report fails the run (exit code 66).
TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$test" --gtest_brief=1 --gtest_filter="$filter" 2>&1 | tail -60
exit "${PIPESTATUS[0]}"
