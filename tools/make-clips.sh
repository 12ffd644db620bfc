#!/usr/bin/env bash
# Makes the demo site's sample lectures: short 320x240 H.264/AAC MP4 clips, each with a tone
# of its own pitch and an on-screen counter. Usage: make-clips.sh DIR [SECONDS]
# Clips already present are kept.
set -euo pipefail
dir=${1:?usage: make-clips.sh DIR [SECONDS]}
seconds=${2:-4}
mkdir -p "$dir"
# name, tone frequency (Hz), test pattern
clips=("lecture1 440 testsrc" "lecture2 660 testsrc2" "lecture3 880 smptebars")
for clip in "${clips[@]}"; do
  read -r name freq pattern <<<"$clip"
  out="$dir/$name.mp4"
  [ -s "$out" ] && continue
  tmp="$dir/.$name.$$.mp4"
  # The counter is drawn with drawtext when this ffmpeg can (it needs a font); otherwise the
  # pattern alone (testsrc and testsrc2 show their own frame counter).
  plain="$pattern=size=320x240:rate=25"
  counter="$plain,drawtext=text='$name %{eif\\:t\\:d}':fontcolor=white:fontsize=24:box=1:boxcolor=black@0.6:x=10:y=10"
  made=0
  for filter in "$counter" "$plain"; do
    if ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i "$filter" \
      -f lavfi -i "sine=frequency=$freq:sample_rate=44100" \
      -t "$seconds" -map 0:v -map 1:a \
      -c:v libx264 -preset veryfast -profile:v baseline -pix_fmt yuv420p -g 25 \
      -c:a aac -b:a 64k -ac 2 \
      -movflags +faststart "$tmp" 2>"$tmp.log"; then
      made=1
      break
    fi
  done
  if [ "$made" -ne 1 ]; then
    cat "$tmp.log" >&2
    rm -f "$tmp" "$tmp.log"
    exit 1
  fi
  rm -f "$tmp.log"
  mv "$tmp" "$out"
done
