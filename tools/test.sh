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
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24" "${run_ctest[@]}"
else
  "${run_ctest[@]}"
fi

# Fuzz targets: clang with libFuzzer and the address/undefined sanitizers.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUVO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
bash tools/run-fuzzers.sh "$root/build-fuzz/fuzz" "${ZUVO_FUZZ_SECONDS:-30}"
