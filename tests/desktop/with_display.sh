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
trap 'stop_window_manager; rm -rf "$work"' EXIT
# No accessibility bus on a bare display; GTK would warn about it on every start.
export NO_AT_BRIDGE=1
# Nor a session bus for dconf, whose writes (the folder picker keeps its settings) would warn on
# every try; the tests keep such settings in memory, and never in the tester's own.
export GSETTINGS_BACKEND=memory
start_window_manager "$work"
"$@"
