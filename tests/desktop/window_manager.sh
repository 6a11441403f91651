# Starts openbox on $DISPLAY and waits until it answers; sourced by the display wrappers.
# The desktop tests need a window manager (full screen, closing a window, dragging between
# windows): one that does not answer within its wait is started once more, and when it still does
# not answer the run fails at once, showing what it said. Nothing here waits without end: an X
# server that does not answer holds `wmctrl` until its time-out, and an openbox stuck before its
# main loop, which ignores SIGTERM, is killed.

wm=
wm_log=

# Whether a window manager answers on $DISPLAY.
window_manager_answers() { timeout --kill-after=1 1 wmctrl -m >/dev/null 2>&1; }

# Stops the openbox started here: SIGTERM, then SIGKILL after 5 s.
stop_window_manager() {
  [[ -n "$wm" ]] || return 0
  kill -TERM "$wm" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
  wm=
}

# Answers 0 once openbox answers; otherwise shows its output and answers 1. $1: a folder for its output.
start_window_manager() {
  wm_log=$1/openbox.log
  local attempt end
  for attempt in 1 2; do
    echo "== openbox, attempt $attempt" >>"$wm_log"
    openbox --sm-disable >>"$wm_log" 2>&1 &
    wm=$!
    end=$((SECONDS + 15))
    while ((SECONDS < end)); do
      window_manager_answers && return 0
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.1
    done
    stop_window_manager
  done
  echo "$(basename "$0"): the window manager did not answer within 15 s, twice; openbox said:" >&2
  cat "$wm_log" >&2
  return 1
}
