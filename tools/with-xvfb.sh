#!/usr/bin/env bash
# Runs one command on an X server of its own: a private Xvfb that the server picks a free
# display number for (-displayfd, so two of these started at once never race for the same
# number), stopped when the command ends. CTest runs every test that needs a real X server
# through this, so no test depends on a display shared with the rest of the suite.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

workdir=$(mktemp -d)
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$workdir"
}
trap cleanup EXIT

mkfifo "$workdir/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -auth /dev/null \
  3>"$workdir/displayfd" >"$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
read -r display <"$workdir/displayfd" || true
if [ -z "$display" ]; then
  echo "with-xvfb: Xvfb did not start:" >&2
  cat "$workdir/xvfb.log" >&2
  exit 1
fi

unset WAYLAND_DISPLAY QT_QPA_PLATFORM
DISPLAY=":$display" "$@"
