#!/usr/bin/env bash
# Runs a command on a fresh virtual display (Xvfb, 1600x1000) with a window manager (openbox),
# as the desktop tests need:  tests/desktop/with_display.sh COMMAND [ARGS...]
set -euo pipefail
if [[ -z "${VIRETA_ON_TEST_DISPLAY:-}" ]]; then
  exec env VIRETA_ON_TEST_DISPLAY=1 xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=window_manager.sh
source "$here/window_manager.sh"
work=$(mktemp -d)
# WebKit's processes may still write a last file as the test program ends: a folder left behind
# is no test's failure.
trap 'stop_window_manager; rm -rf "$work" || true' EXIT
# No accessibility bus on a bare display; GTK would warn about it on every start.
export NO_AT_BRIDGE=1
# Nor a session bus for dconf, whose writes (the folder picker keeps its settings) would warn on
# every try; the tests keep such settings in memory, and never in the tester's own.
export GSETTINGS_BACKEND=memory
# WebKit keeps each origin's storage on disk under the data home: a test run that shared the
# tester's would meet the items an earlier run, or one beside it, left on a port used again.
export XDG_DATA_HOME=$work/data
start_window_manager "$work"
"$@"
