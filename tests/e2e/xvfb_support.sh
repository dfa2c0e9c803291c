# Shared by the window tests: a private Xvfb server, bounded waits, and the application in its
# own session bus and process group, so that everything it starts ends with it. Source it after
# setting `work` (a temporary folder, removed at exit), `out` (where screenshots go) and
# `test_name` (the failure screenshot is $out/$test_name-failed.png).
xvfb_pid=""
app_pid=""
# Under AddressSanitizer the GTK/WebKit stack keeps memory until exit (some in modules it has
# already unloaded, so no suppression can name them): memory errors and undefined behaviour are
# still checked in these tests, leaks only in the tests without a window.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# Reports that UndefinedBehaviorSanitizer makes inside WebKit's own objects are left out.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/webkit.ubsan.supp"
# The application's home, data and private runtime folders.
mkdir -p "$work/home" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"

stop_app() {
  [ -n "$app_pid" ] || return 0
  kill -TERM -- "-$app_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 -- "-$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

stop_xvfb() {
  [ -n "$xvfb_pid" ] || return 0
  kill -TERM "$xvfb_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

# Polls `condition` (a shell snippet) every 0.2 s for at most `seconds`.
wait_for() {
  local seconds="$1" condition="$2"
  local tries=$((seconds * 5))
  for _ in $(seq 1 "$tries"); do
    if eval "$condition"; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Xvfb picks a free display itself and writes its number once it accepts clients.
start_xvfb() {
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_for 20 '[ -s "$work/display" ]' || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
}

# Starts `exe` with the private folders under $work and the given extra environment
# (NAME=VALUE ...); its output goes to $work/app.log.
start_app() {
  app_args=("$@")
  local exe="$1"
  shift
  HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" GTK_A11Y=none NO_AT_BRIDGE=1 \
    setsid env "$@" dbus-run-session -- "$exe" >"$work/app.log" 2>&1 &
  app_pid=$!
}

# Waits up to 60 s for a window line of `xwininfo -root -tree` that matches `pattern` (an
# extended regular expression), or until the application has ended. An application that could
# not reach the X server (seen under heavy load) is started once more on a new one: what that
# server did is printed first.
wait_for_window() {
  local pattern="$1"
  if ! wait_for 60 'xwininfo -root -tree 2>/dev/null | grep -Eq "$pattern" || app_ended'; then return 1; fi
  if app_ended && grep -q "cannot open a display" "$work/app.log" 2>/dev/null; then
    echo "note: the application could not open $DISPLAY; Xvfb $(kill -0 "$xvfb_pid" 2>/dev/null && echo "still runs" || echo "has ended"); its log:" >&2
    cat "$work/xvfb.log" >&2 || true
    stop_app
    stop_xvfb
    start_xvfb
    start_app "${app_args[@]}"
    wait_for 60 'xwininfo -root -tree 2>/dev/null | grep -Eq "$pattern" || app_ended' || return 1
  fi
  xwininfo -root -tree 2>/dev/null | grep -Eq "$pattern"
}

# Sets `geometry` to the geometry line of the "Morvik" window once it is shown at its size and
# place (a window being mapped may be 1 x 1 or stand off the screen for a moment); fails after
# 60 s without one, or as soon as the application has ended.
window_geometry() {
  local placed='"Morvik".* [0-9]{3,}x[0-9]{3,}\+[0-9]+\+[0-9]+'
  wait_for_window "$placed" || return 1
  geometry="$(xwininfo -root -tree 2>/dev/null | grep -E "$placed" | head -n 1)"
  [ -n "$geometry" ]
}

# How many dark pixels the region W x H + X + Y of the image `file` has. (ImageMagick 7, as on
# Debian 13, prints a line "list" before the figure of an -fx image: the figure is the last line.)
dark_pixels() {
  local file="$1" region="$2"
  convert "$file" -crop "$region" +repage -colorspace Gray -fx 'u < 0.5 ? 1 : 0' -format '%[fx:round(mean*w*h)]' info: |
    tail -n 1
}

# Sets `ww`, `wh`, `wx` and `wy` to the size and place of the window at `geometry`.
window_box() {
  read -r ww wh wx wy <<<"$(echo "$geometry" | sed -E 's/.* ([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+).*/\1 \2 \3 \4/')"
}

# Waits at most `seconds` until the window at `geometry` shows at least `least` dark pixels in
# its region W x H + X + Y (text on the light page: the page has drawn there); a loaded machine
# may take many seconds. The last screenshot of the window is left in $work/drawn.png.
wait_for_drawn() {
  local seconds="$1" region="$2" least="$3" wx wy ww wh
  window_box
  wait_for "$seconds" 'import -display "$DISPLAY" -window root -crop "${ww}x${wh}+${wx}+${wy}" +repage "$work/drawn.png" 2>/dev/null &&
    [ "$(dark_pixels "$work/drawn.png" "$region")" -ge "$least" ]'
}

app_ended() {
  local state
  state="$(ps -o stat= -p "$app_pid" 2>/dev/null | cut -c1)"
  [ -z "$state" ] || [ "$state" = Z ]
}

# Clicks the title bar's close button of the window at `geometry`; the application must end
# with exit code 0.
close_window() {
  local geometry="$1" wx wy ww wh rc
  window_box
  xdotool mousemove --sync $((wx + ww - 28)) $((wy + 27)) click 1
  wait_for 30 app_ended || fail "closing the window did not end the application"
  set +e
  wait "$app_pid"
  rc=$?
  set -e
  app_pid=""
  [ "$rc" = 0 ] || fail "the application ended with exit code $rc after its window closed"
}

cleanup() {
  stop_app
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -n "${DISPLAY:-}" ] && import -display "$DISPLAY" -window root "$out/$test_name-failed.png" 2>/dev/null || true
  if [ -f "$work/app.log" ]; then
    echo "--- application output" >&2
    tail -n 40 "$work/app.log" >&2
  fi
  exit 1
}
