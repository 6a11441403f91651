# Starts openbox on $DISPLAY and waits until it answers; sourced by the display wrappers.
# The desktop tests need a window manager (full screen, closing a window, dragging between
# windows): one that does not answer within its wait is started once more, and when it still does
# not answer the run fails at once, showing what it said.

wm=
wm_log=

# Answers 0 once openbox answers; otherwise shows its output and answers 1. $1: a folder for its output.
start_window_manager() {
  wm_log=$1/openbox.log
  local attempt
  for attempt in 1 2; do
    echo "== openbox, attempt $attempt" >>"$wm_log"
    openbox --sm-disable >>"$wm_log" 2>&1 &
    wm=$!
    for _ in $(seq 150); do
      wmctrl -m >/dev/null 2>&1 && return 0
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.1
    done
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
    wm=
  done
  echo "$(basename "$0"): the window manager did not answer within 15 s, twice; openbox said:" >&2
  cat "$wm_log" >&2
  return 1
}

stop_window_manager() {
  [[ -n "$wm" ]] && kill "$wm" 2>/dev/null || true
}
