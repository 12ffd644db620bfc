#!/usr/bin/env bash
# Runs every fuzz target found under $1 for $2 seconds each, all at once, and fails when
# any of them reports a crash, a leak or a sanitizer finding.
set -uo pipefail
dir=$1
seconds=$2
mapfile -t targets < <(find "$dir" -type f -executable -name 'fuzz_*' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
logs=$(mktemp -d)
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$(mktemp -d)
  seeds="$(dirname "$0")/../fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  ( cd "$logs" && ASAN_OPTIONS=detect_leaks=1 "$t" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus" >"$logs/$name.log" 2>&1 ) &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$logs/$name.log" | awk '{print $2}')
    echo "fuzz $name: ok (${runs:-?} runs)"
  else
    echo "fuzz $name: FAILED"; tail -n 60 "$logs/$name.log"; failed=1
  fi
done
exit $failed
