#!/usr/bin/env bash
# Runs the player against the local demo site: installs what is missing, builds the player and
# the demo site into build/, makes the sample lectures, starts the demo site on a free port and
# opens the player with a launch URL for it. The player keeps its settings and library in
# build/run-home, so the user's own are untouched. The demo site stops when the player exits.
#
#   tools/run.sh [LAUNCH_URL]
#
# Without an argument the launch URL opens lecture "4502" of course "266" of site "DEMO1".
# Every request the site receives is recorded in build/run-home/demosite-record.jsonl.
# With no display the player runs under Xvfb, answers its alerts with their first button, saves
# its window to build/run-home/screenshot.png after a few seconds (ZUVOPLAYER_GRAB_AFTER_MS,
# default 8000) and ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash tools/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target zuvoplayer zuvo-demosite

player="$root/build/app/zuvoplayer"
site="$root/build/tools/demosite/zuvo-demosite"
home="$root/build/run-home"
mkdir -p "$home/config/ZuvoPlayer" "$home/data"
mkdir -p -m 700 "$home/runtime"

bash tools/make-clips.sh "$root/build/clips"

# The demo site, on a free port of 127.0.0.1.
site_out="$home/demosite.out"
record="$home/demosite-record.jsonl"
: >"$site_out"
"$site" --config "$root/tools/demosite/catalogue.json" --record "$record" --media "$root/build/clips" \
  >"$site_out" 2>"$home/demosite.err" </dev/null &
site_pid=$!
trap 'kill "$site_pid" 2>/dev/null || true; wait "$site_pid" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
  port=$(awk '/^PORT /{print $2; exit}' "$site_out")
  [ -n "$port" ] && break
  kill -0 "$site_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the demo site did not start:" >&2
  cat "$home/demosite.err" >&2
  exit 1
fi
echo "demo site: http://127.0.0.1:$port (record: $record)"

# Point the player's set-up service at the demo site, keeping the other settings.
settings="$home/config/ZuvoPlayer/ZuvoPlayer.conf"
setup_line="APP_INFO_KEY_SETUP_URL=http://127.0.0.1:$port/setup_mobile.php"
if [ -f "$settings" ] && grep -q '^\[General\]' "$settings"; then
  sed -i -e '/^APP_INFO_KEY_SETUP_URL=/d' -e "s|^\[General\]\$|[General]\n$setup_line|" "$settings"
else
  {
    printf '[General]\n%s\n\n' "$setup_line"
    if [ -f "$settings" ]; then cat "$settings"; fi
  } >"$settings.new"
  mv "$settings.new" "$settings"
fi

url=${1:-"zuvoplayer://127.0.0.1?s=DEMO1&u=test01&c=266&p=110053&t=stream&l=4502&sid=high&e=__0"}
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime"
status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  shot="$home/screenshot.png"
  rm -f "$shot"
  ZUVOPLAYER_ALERT_ANSWER=1 ZUVOPLAYER_GRAB_PNG="$shot" \
    ZUVOPLAYER_GRAB_AFTER_MS="${ZUVOPLAYER_GRAB_AFTER_MS:-8000}" \
    xvfb-run -a -s "-screen 0 1280x800x24" "$player" "$url" || status=$?
  [ -s "$shot" ] && echo "screenshot: $shot"
else
  "$player" "$url" || status=$?
fi
exit "$status"
