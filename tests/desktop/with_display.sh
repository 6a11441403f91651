#!/usr/bin/env bash
# Runs a command on a fresh virtual display (Xvfb, 1600x1000) with a window manager (openbox),
# as the desktop tests need:  tests/desktop/with_display.sh COMMAND [ARGS...]
set -euo pipefail
if [[ -z "${VIRETA_ON_TEST_DISPLAY:-}" ]]; then
  exec env VIRETA_ON_TEST_DISPLAY=1 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi
# No accessibility bus on a bare display; GTK would warn about it on every start.
export NO_AT_BRIDGE=1
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do
  wmctrl -m >/dev/null 2>&1 && break
  sleep 0.1
done
status=0
"$@" || status=$?
kill "$wm" 2>/dev/null || true
exit "$status"
