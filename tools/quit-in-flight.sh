#!/usr/bin/env bash
# Runs the quit-with-loads-in-flight program $2 times; fails on the first run that does not
# end cleanly or whose output holds a sanitizer report.
set -uo pipefail
bin=$1
runs=${2:-200}
for ((i = 1; i <= runs; i++)); do
  if ! out=$(ASAN_OPTIONS=detect_leaks=1 "$bin" 2>&1) || grep -q Sanitizer <<<"$out"; then
    echo "quit with loads in flight: run $i FAILED"
    echo "$out" | tail -n 60
    exit 1
  fi
done
echo "quit with loads in flight: $runs runs clean"
