#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then every fuzz
# target for a bounded time. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash tools/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

# Windows need a display: use the caller's, else a private Xvfb for the whole run.
run_ctest=(ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600)
ctest_log=$(mktemp)
status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" "${run_ctest[@]}" 2>&1 | tee "$ctest_log" || status=$?
else
  "${run_ctest[@]}" 2>&1 | tee "$ctest_log" || status=$?
fi
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n1)
rm -f "$ctest_log"
[ "$status" -eq 0 ] || { echo "tests failed"; exit "$status"; }

# Fuzz targets: clang with libFuzzer and the address/undefined sanitizers.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUVO_FUZZ=ON >/dev/null
mapfile -t fuzz_targets < <(ninja -C build-fuzz -t targets all | awk -F: '/^fuzz_[A-Za-z0-9_]*: phony/ && !/autogen/ {print $1}')
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]}"
fi
bash tools/run-fuzzers.sh "$root/build-fuzz/fuzz" "${ZUVO_FUZZ_SECONDS:-30}"

# Quitting with loads in flight, under the address sanitizer, 200 times over.
cmake --build build-fuzz -j "$jobs" --target quit_in_flight
bash tools/quit-in-flight.sh "$root/build-fuzz/fuzz/quit/quit_in_flight" 200

# The closing line: the test count once more, after the fuzz output.
if [[ $summary =~ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  echo "tests: ${BASH_REMATCH[1]} passed, 0 failed"
fi
