#!/usr/bin/env bash
# One application per user session and database, under a private Xvfb server and a private
# session bus: a second start (with arguments, as `morvik --help`) on the same database brings
# the running window forward and ends at once, without a window of its own; the one window has
# the identifier as its class, like the desktop entry; the AI tool server still runs beside it.
#
#   single_instance_test.sh MORVIK_EXECUTABLE OUTPUT_DIR IDENTIFIER
#
# Exit 0 passed, 1 failed.
set -euo pipefail
exe="$1"
out="$2"
id="$3"
mkdir -p "$out"
work="$(mktemp -d)"
test_name=single-instance
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb_support.sh"
bus_pid=""
cleanup() {
  stop_app
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  stop_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb
: >"$work/bus"
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" </dev/null >/dev/null 2>&1 &
bus_pid=$!
wait_for 20 '[ -s "$work/bus" ]' || fail "the private session bus did not start"
export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$work/bus")"

# Both starts see the same home, data folder and session: the same database.
in_session() {
  HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" GTK_A11Y=none NO_AT_BRIDGE=1 "$@"
}
in_session setsid "$exe" >"$work/app.log" 2>&1 &
app_pid=$!
window_geometry || fail "the first window did not appear"
window_box
wait_for_drawn 60 200x40+50+70 100 || fail "the first window's page was not drawn within 60 s"
placed='"Morvik".* [0-9]{3,}x[0-9]{3,}\+[0-9]+\+[0-9]+'
windows() { xwininfo -root -tree 2>/dev/null | grep -Ec "$placed" || true; }
[ "$(windows)" = 1 ] || fail "$(windows) windows after the first start"

wid="$(echo "$geometry" | awk '{print $1}')"
class="$(xprop -id "$wid" WM_CLASS 2>/dev/null || true)"
echo "first window: $geometry; $class"
echo "$class" | grep -q "\"$id\"" || fail "the window's class is not $id: $class"

# The second start hands over and ends; it has no window of its own at any time.
set +e
in_session timeout 30 "$exe" --help >"$work/second.log" 2>&1
rc=$?
set -e
[ "$rc" = 0 ] || fail "the second start ended with $rc (124: it did not end within 30 s): $(cat "$work/second.log")"
[ "$(windows)" = 1 ] || fail "$(windows) windows after the second start"
app_ended && fail "the first instance ended when the second started"
[ ! -s "$work/second.log" ] || fail "the second start wrote: $(cat "$work/second.log")"

# The AI tool server is no instance of the window: it runs and ends on its own.
set +e
in_session timeout 30 "$exe" --mcp </dev/null >"$work/mcp.log" 2>&1
rc=$?
set -e
[ "$rc" = 0 ] || fail "--mcp beside the window ended with $rc: $(cat "$work/mcp.log")"
[ "$(windows)" = 1 ] || fail "$(windows) windows after --mcp"

# The one window still shows its page.
wait_for_drawn 60 200x40+50+70 100 || fail "the window's page was not drawn after the second start"
cp "$work/drawn.png" "$out/single-instance.png"
close_window "$geometry"

# Once the first has ended, a start is a first one again and opens its window.
in_session setsid "$exe" >"$work/app.log" 2>&1 &
app_pid=$!
window_geometry || fail "a start after the first had ended opened no window"
close_window "$geometry"
echo "one window per session and database; the second start handed over and ended"
