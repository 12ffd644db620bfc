#!/usr/bin/env bash
# Runs one command on an X server of its own: a private Xvfb that the server picks a free
# display number for (-displayfd, so two of these started at once never race for the same
# number), stopped when the command ends. CTest runs every test that needs a real X server
# through this, so no test depends on a display shared with the rest of the suite.
set -uo pipefail
# --keep-gl-driver (sanitizer builds): Mesa's software GL driver is loaded into the command from
# its start, so that it stays until the command exits. The driver is otherwise unloaded when the
# display closes, and what its own globals still hold would then be taken for a leak.
keep_gl_driver=""
if [ "${1:-}" = "--keep-gl-driver" ]; then
  shift
  keep_gl_driver=$(find /usr/lib -path '*/dri/swrast_dri.so' -print -quit)
  [ -n "$keep_gl_driver" ] || { echo "with-xvfb: Mesa's software GL driver (swrast_dri.so) is missing" >&2; exit 1; }
fi
[ $# -gt 0 ] || { echo "usage: $0 [--keep-gl-driver] COMMAND [ARGS...]" >&2; exit 2; }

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
# A private X server has no session bus. Said so, libdbus does not try to autolaunch one for
# the display (a child process per attempt, and a read buffer left behind when it fails).
export DBUS_SESSION_BUS_ADDRESS=disabled:
if [ -n "$keep_gl_driver" ]; then
  export LD_PRELOAD="$keep_gl_driver${LD_PRELOAD:+:$LD_PRELOAD}"
fi
DISPLAY=":$display" "$@"
