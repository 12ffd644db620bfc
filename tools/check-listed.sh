#!/usr/bin/env bash
# Fails when a source file is listed in no CMakeLists.txt, when a folder's CMakeLists.txt is
# not added by its parent folder's, or when a library source includes a header of its own
# folder without the folder ("X.h" instead of "player/X.h"), which the compiler would find
# next to the file whatever the target may see.
# Every .cpp, .h, .svg and .ui file must appear in the nearest CMakeLists.txt above it, as its
# path from that file's folder ("ClipMaker.cpp", "icons/play.svg").
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  while [ "$dir" != . ] && [ ! -f "$dir/CMakeLists.txt" ]; do
    dir=$(dirname "$dir")
  done
  if [ "$dir" = . ]; then rel=$file; else rel=${file#"$dir"/}; fi
  pattern="(^|[[:space:](\"])$(printf '%s' "$rel" | sed 's/[.[\*^$+?(){}|]/\\&/g')([[:space:])\"]|$)"
  if ! grep -qE "$pattern" "$dir/CMakeLists.txt"; then
    echo "$file: listed in no CMakeLists.txt (add it to $dir/CMakeLists.txt)"
    status=1
  fi
done < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.svg' '*.ui')

# Every folder with a CMakeLists.txt is added by its parent folder's.
while IFS= read -r list; do
  dir=$(dirname "$list")
  [ "$dir" = . ] && continue
  parent=$(dirname "$dir")
  if ! grep -qE "^[[:space:]]*add_subdirectory\\($(basename "$dir")\\)" "$parent/CMakeLists.txt"; then
    echo "$list: not added by $parent/CMakeLists.txt"
    status=1
  fi
done < <(git ls-files --cached --others --exclude-standard -- '*CMakeLists.txt')

for lib in platform crypto http native player app; do
  while IFS= read -r hit; do
    echo "$hit: include the header as \"$lib/...\""
    status=1
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]*"' \
             "$lib"/*.cpp "$lib"/*.h 2>/dev/null | grep -v '"ui_[A-Za-z0-9_]*\.h"' || true)
done

[ "$status" -eq 0 ] && echo "every source file is listed"
exit "$status"
