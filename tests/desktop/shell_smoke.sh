#!/usr/bin/env bash
# The desktop program end to end, as a person starts it, on a temporary HOME:
#   tests/desktop/with_display.sh tests/desktop/shell_smoke.sh PATH/TO/vireta
# 1. It makes its data folder with library.sqlite and ui.log, shows the page in a window titled
#    "Vireta" of 1120x780, and closing the window ends it with status 0, also while an import
#    job runs.
# 2. When the data folder is a plain file, the window shows the failure page: its heading in the
#    language of the locale and the error's text (read back from a screenshot).
# 3. Without a display it stops with "la finestra non si è aperta".
# 4. Started again on a library whose rider screen is locked, the window comes up full screen.
# 5. Ctrl+Q, the key of the menu's Quit item, ends it with status 0 as the item does.
# No run writes a GLib or GTK warning or critical to its standard error, nor do its web processes,
# which write there too.
# Screenshots are left in $SMOKE_SHOTS when it is set.
set -euo pipefail

vireta=$1
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

passes=0
failures=0
check() { # description, then the command that must succeed
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passes=$((passes + 1))
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

wait_until() { # seconds, then the command to retry
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

start_vireta() { # home folder, then extra environment
  local home=$1
  shift
  mkdir -p "$home"
  env -u XDG_DATA_HOME -u VIRETA_SITE_URL HOME="$home" "$@" "$vireta" >"$home/stdout" 2>"$home/stderr" &
  pid=$!
}

window_shown() { wmctrl -l | awk '{ $1=$2=$3=""; sub(/^ +/, ""); print }' | grep -qx 'Vireta'; }

wait_for_end() { # answers the exit status; one that does not end within 20 s is killed
  local status=0
  local end=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "vireta did not end within 20 s" >&2
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    return 99
  fi
  wait "$pid" || status=$?
  pid=
  return "$status"
}

# Shows the GLib and GTK warnings and criticals in a standard error file but those that the extended
# regular expression lets through; answers 0 when there are none.
no_glib_complaints() { # file, then what to let through (none: nothing)
  ! grep -E '(WARNING|CRITICAL|ERROR) \*\*' "$1" | grep -Ev "${2:-^$}"
}
quiet_in_stderr() { # the run's name, then what to let through
  check "${1:+$1 }no GLib or GTK warning or critical in its standard error" no_glib_complaints "$home/stderr" "${2:-}"
}

close_and_wait() { # answers the exit status
  wmctrl -F -c Vireta
  wait_for_end
}

screenshot() { # file
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$1"
  if [[ -n "${SMOKE_SHOTS:-}" ]]; then
    mkdir -p "$SMOKE_SHOTS"
    cp "$1" "$SMOKE_SHOTS/"
  fi
}

inner_size() { xwininfo -name Vireta | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'; }

server_port() { # the loopback port the program listens on
  ss -ltnpH 2>/dev/null | awk -v pid="pid=$pid," '$0 ~ pid && $4 ~ /^127\.0\.0\.1:/ { sub(/.*:/, "", $4); print $4; exit }'
}

# ---- 1. a normal start, closed while an import job runs
home=$work/home
data=$home/.local/share/Vireta
start_vireta "$home"
check "the window titled Vireta appears" wait_until 60 window_shown
page_started() { [[ -f "$data/ui.log" ]] && grep -qE ' (started, view|start failed) ' "$data/ui.log"; }
check "the page's start sequence logs through the bridge into ui.log" wait_until 60 page_started
check "the page started (its line \"started, view\" is in ui.log)" grep -q ' started, view ' "$data/ui.log"
[[ -f "$data/ui.log" ]] && sed 's/^/  ui.log: /' "$data/ui.log"
check "library.sqlite is in the data folder" test -f "$data/library.sqlite"
check "the window's inner size is 1120x780" test "$(inner_size)" = 1120x780
screenshot "$work/main-window.png"

port=$(server_port || true)
token=$(curl -sf "http://127.0.0.1:$port/" | sed -n 's/.*name="vireta-token" content="\([0-9a-f]*\)".*/\1/p' || true)
check "the page carries the run's token" test -n "$token"
api() { # method, path, body
  curl -sf -X "$1" -H "X-Vireta-Token: $token" -H 'Content-Type: application/json' --data "${3:-}" \
    "http://127.0.0.1:$port$2"
}
photos=$work/photos
mkdir -p "$photos"
source_jpeg=$(find /usr/share/backgrounds -name '*.jpg' -size +500k | head -n 1)
for i in $(seq 1 80); do
  cp "$source_jpeg" "$photos/shot-$i.jpg"
  printf '%d' "$i" >>"$photos/shot-$i.jpg" # a different file each time
done
event=$(api POST /api/events '{"name":"Smoke test"}' | sed -n 's/.*"id":"\([^"]*\)".*/\1/p' || true)
check "an event is created" test -n "$event"
started=$(api POST /api/import "{\"event_id\":\"$event\",\"path\":\"$photos\"}" || true)
check "an import job starts" grep -q '"running":true' <<<"$started"
job=$(api GET /api/job || true)
check "the import job is still running" grep -q '"running":true' <<<"$job"
status=0
close_and_wait || status=$?
check "closing the window during the import ends the program with status 0 (got $status)" test "$status" = 0
quiet_in_stderr ""

# ---- 4. a locked rider screen survives a restart, full screen
full_screen() { xprop -name Vireta _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_FULLSCREEN; }
page_starts() { grep -cE ' (started, view|start failed) ' "$data/ui.log" || true; }
more_page_starts_than() { (($(page_starts) > $1)); }
starts=$(page_starts)
start_vireta "$home"
check "[rider] the window appears again" wait_until 60 window_shown
# The page reads the rider screen's state as it starts: it has started before the screen is locked.
check "[rider] the page started again" wait_until 60 more_page_starts_than "$starts"
port=$(server_port || true)
token=$(curl -sf "http://127.0.0.1:$port/" | sed -n 's/.*name="vireta-token" content="\([0-9a-f]*\)".*/\1/p' || true)
locked=$(api POST /api/rider/start "{\"event_id\":\"$event\",\"pin\":\"2468\"}" || true)
check "[rider] the rider screen starts" grep -q '"active":true' <<<"$locked"
check "[rider] the window is not full screen before the restart" bash -c "! xprop -name Vireta _NET_WM_STATE | grep -q FULLSCREEN"
status=0
close_and_wait || status=$?
check "[rider] closing the window ends the program with status 0 (got $status)" test "$status" = 0
quiet_in_stderr "[rider]"
start_vireta "$home"
check "[rider] after a restart the window appears" wait_until 60 window_shown
check "[rider] after a restart the window is full screen" wait_until 30 full_screen
screenshot "$work/rider-restart.png"
status=0
close_and_wait || status=$?
check "[rider] closing the full-screen window ends the program with status 0 (got $status)" test "$status" = 0
quiet_in_stderr "[rider, full screen]"

# ---- 2. the failure page, in the language of the locale
for case in "de_CH.UTF-8:Vireta konnte nicht starten" "pt_BR.UTF-8:Vireta did not open"; do
  locale=${case%%:*}
  heading=${case#*:}
  home=$work/home-$locale
  mkdir -p "$home/.local/share"
  echo "not a folder" >"$home/.local/share/Vireta"
  start_vireta "$home" LANG="$locale" LANGUAGE= LC_ALL=
  check "[$locale] the window appears" wait_until 60 window_shown
  sleep 4 # the page paints after its load
  screenshot "$work/failure-$locale.png"
  text=$(tesseract "$work/failure-$locale.png" - 2>/dev/null)
  check "[$locale] the heading reads '$heading'" grep -q "$heading" <<<"$text"
  check "[$locale] the error's own text is shown" grep -q 'Not a directory' <<<"$text"
  status=0
  close_and_wait || status=$?
  check "[$locale] closing the window ends the program with status 0 (got $status)" test "$status" = 0
  # GTK warns in the program and its web processes when the computer has not generated the
  # locale: a fact of the computer the test runs on, let through only there.
  missing_locale=
  if ! locale -a | grep -x "${locale/UTF-8/utf8}" >/dev/null; then
    missing_locale='^\([^)]*\): Gtk-WARNING \*\*: [0-9:.]+: Locale not supported by C library\.$'
  fi
  quiet_in_stderr "[$locale]" "$missing_locale"
done

# ---- 5. Ctrl+Q in the window
home=$work/home-keys
start_vireta "$home"
check "[keys] the window appears" wait_until 60 window_shown
check "[keys] the page started" wait_until 60 grep -qs ' started, view ' "$home/.local/share/Vireta/ui.log"
# Typed on the keyboard: a key sent to the window itself would not be the keyboard's.
window=$(xdotool search --onlyvisible --name '^Vireta$' | head -n 1)
xdotool windowactivate --sync "$window" key ctrl+q
status=0
wait_for_end || status=$?
check "[keys] Ctrl+Q ends the program with status 0 (got $status)" test "$status" = 0
quiet_in_stderr "[keys]"

# ---- 3. no display
home=$work/home-no-display
mkdir -p "$home"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$vireta" >/dev/null 2>"$home/stderr" || status=$?
check "without a display it stops abnormally (got $status)" test "$status" != 0
check "without a display it says the window did not open" grep -q '^la finestra non si è aperta: ' "$home/stderr"
quiet_in_stderr "without a display"

echo "$passes passed, $failures failed"
exit $((failures == 0 ? 0 : 1))
