#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, builds the Release
# configuration, runs every test again under the sanitizers, then runs every fuzz target for a
# bounded time. Warnings are errors in every build made here. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash tools/setup.sh

# Every source file is part of the build (the CMake files list them one by one).
bash tools/check-listed.sh

jobs=$(nproc)

# 0. app/ has no include cycles (tools/include-graph.py prints the graph and any cycle).
if ! graph=$(python3 tools/include-graph.py); then
  grep -E '^(cycle:|[0-9]+ modules)' <<<"$graph"
  echo "app/ has include cycles"
  exit 1
fi

# run_suite BUILD_DIR LOG: the suite of one build; any failed test fails the run. GUI tests run
# on Qt's offscreen platform and tests that need an X server start their own (see
# tests/CMakeLists.txt), so no shared display is needed here.
run_suite() {
  local status=0
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$2" || status=$?
  return "$status"
}
summary_of() {
  grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n1
}

# 1. The suite, built as the project is usually built.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUVO_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest_log=$(mktemp)
status=0
run_suite build "$ctest_log" || status=$?
summary=$(summary_of "$ctest_log")
rm -f "$ctest_log"
[ "$status" -eq 0 ] || { echo "tests failed"; exit "$status"; }

# 2. A Release build of everything (what a user gets from -DCMAKE_BUILD_TYPE=Release).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUVO_WERROR=ON >/dev/null
cmake --build build-release -j "$jobs"

# 3. The whole suite again, built with clang under the address, leak and undefined-behaviour
# sanitizers. Any report ends the test program with a failure, a leak at exit included; tests
# that need an X server get their own as in the first run, with Mesa's GL driver kept loaded
# (tools/with-xvfb.sh says why).
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUVO_SANITIZE=ON -DZUVO_BENCH=OFF -DZUVO_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
asan_log=$(mktemp)
status=0
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  LSAN_OPTIONS=halt_on_error=1:report_objects=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan "$asan_log" || status=$?
asan_summary=$(summary_of "$asan_log")
rm -f "$asan_log"
[ "$status" -eq 0 ] || { echo "tests failed under the sanitizers"; exit "$status"; }

# 4. Fuzz targets: clang with libFuzzer and the address/undefined sanitizers.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUVO_FUZZ=ON -DZUVO_WERROR=ON >/dev/null
mapfile -t fuzz_targets < <(ninja -C build-fuzz -t targets all | awk -F: '/^fuzz_[A-Za-z0-9_]*: phony/ && !/autogen/ {print $1}')
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]}"
fi
bash tools/run-fuzzers.sh "$root/build-fuzz/fuzz" "${ZUVO_FUZZ_SECONDS:-30}"

# Quitting with loads in flight, under the address sanitizer, 200 times over.
cmake --build build-fuzz -j "$jobs" --target quit_in_flight
bash tools/quit-in-flight.sh "$root/build-fuzz/fuzz/quit/quit_in_flight" 200

# The closing lines: the test counts once more, after the fuzz output.
if [[ $summary =~ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  echo "tests: ${BASH_REMATCH[1]} passed, 0 failed"
fi
if [[ $asan_summary =~ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  echo "tests under the sanitizers: ${BASH_REMATCH[1]} passed, 0 failed"
fi
