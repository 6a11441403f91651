#!/usr/bin/env bash
# Runs a command on an Xorg server with two monitors side by side (the dummy driver,
# two_monitors.conf) and a window manager:  tests/desktop/with_two_monitors.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=window_manager.sh
source "$here/window_manager.sh"
work=$(mktemp -d)
xorg=
cleanup() {
  stop_window_manager
  [[ -n "$xorg" ]] && kill "$xorg" 2>/dev/null || true
  # WebKit's processes may still write a last file as the test program ends: a folder left behind
  # is no test's failure.
  rm -rf "$work" || true
}
trap cleanup EXIT

# Xorg picks a free display itself and writes its number to the descriptor.
exec 3>"$work/display"
Xorg -displayfd 3 -config "$here/two_monitors.conf" -configdir "$work/none" -noreset -nolisten tcp \
  -novtswitch -sharevts -logfile "$work/xorg.log" >"$work/xorg.out" 2>&1 &
xorg=$!
exec 3>&-
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
if [[ ! -s "$work/display" ]]; then
  # Xorg runs only where it may (root, or a console user): elsewhere the test is skipped (77).
  echo "with_two_monitors.sh: Xorg did not start" >&2
  cat "$work/xorg.out" >&2
  exit 77
fi
export DISPLAY=:$(head -n 1 "$work/display")
xrandr --addmode DUMMY1 1280x800
xrandr --output DUMMY0 --mode 1280x800 --pos 0x0 --output DUMMY1 --mode 1280x800 --pos 1280x0
# A full query makes the server probe its outputs again; programs that only read the current
# state (GDK) see the second monitor from then on.
xrandr --query >/dev/null
export NO_AT_BRIDGE=1
# Nor a session bus for dconf, whose writes (the folder picker keeps its settings) would warn on
# every try; the tests keep such settings in memory, and never in the tester's own.
export GSETTINGS_BACKEND=memory
# WebKit keeps each origin's storage on disk under the data home: a test run that shared the
# tester's would meet the items an earlier run, or one beside it, left on a port used again.
export XDG_DATA_HOME=$work/data
start_window_manager "$work"
"$@"
