#!/usr/bin/env bash
# End-to-end test of the desktop executable under a private Xvfb server: a refused
# MORVIK_SYNC_SERVER stops the start with a clear message; the window opens, the
# database is created and migrated, the page calls a command over the bridge and gets its
# answer, the timeline is shown and text typed into today's block reaches local.db, a
# screenshot is saved, and closing the window ends the process with exit code 0.
#
#   window_test.sh MORVIK_EXECUTABLE OUTPUT_DIR
#
# Exit 0 passed, 1 failed.
set -euo pipefail
exe="$1"
out="$2"
mkdir -p "$out"
work="$(mktemp -d)"
test_name=desktop-window
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb_support.sh"


# Without any display the application ends with a clear error instead of crashing.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_DATA_HOME="$work/nodisplay" XDG_RUNTIME_DIR="$work/runtime" \
  timeout 60 "$exe" >"$work/nodisplay.log" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] && grep -q "cannot open a display" "$work/nodisplay.log" ||
  fail "without a display: exit $rc, $(cat "$work/nodisplay.log")"

# A sync server address the client would refuse stops the start with a sentence naming the
# variable, before any window or file.
set +e
HOME="$work/home" XDG_DATA_HOME="$work/badserver" XDG_RUNTIME_DIR="$work/runtime" \
  MORVIK_SYNC_SERVER=http://sync.example.org timeout 60 "$exe" >"$work/badserver.log" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] && grep -q "MORVIK_SYNC_SERVER is not a usable sync server address: server URL must use https://" \
  "$work/badserver.log" && [ ! -e "$work/badserver" ] ||
  fail "with MORVIK_SYNC_SERVER=http://sync.example.org: exit $rc, $(cat "$work/badserver.log")"

start_xvfb
db="$work/data/io.morvik.desktop/local.db"
identifier="$(basename "$(dirname "$db")")"
sql() { sqlite3 -cmd ".timeout 3000" "$db" "$1" 2>/dev/null; }

# Folders as an earlier edition left them, open to other users: mended on start.
mkdir -p "$work/data/io.morvik.desktop/webview/data/storage"
echo x >"$work/data/io.morvik.desktop/webview/data/storage/old"
chmod 755 "$work/data/io.morvik.desktop" "$work/data/io.morvik.desktop/webview" \
  "$work/data/io.morvik.desktop/webview/data" "$work/data/io.morvik.desktop/webview/data/storage"
chmod 644 "$work/data/io.morvik.desktop/webview/data/storage/old"

# The usual umask, under which files would be readable by others unless the program makes them
# private.
umask 022
start_app "$exe"

window_geometry || fail "the window did not appear"
echo "window: $geometry"
echo "$geometry" | grep -q ' 800x600+' || fail "the window is not 800 x 600"

wait_for 30 '[ -f "$db" ] && [ "$(sql "SELECT group_concat(version) FROM (SELECT version FROM _morvik_migrations ORDER BY version)")" = "1,3,4,5,6,7,8" ]' ||
  fail "local.db was not created and migrated in $(dirname "$db")"
[ "$(sql "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('blocks', 'app_settings', 'sync_outbox', 'collections')")" = 4 ] ||
  fail "local.db lacks its tables"

# The page calls get_app_settings at start; its first call stores the device id.
wait_for 30 '[ -n "$(sql "SELECT value FROM app_settings WHERE key = '"'"'device_id'"'"'")" ]' ||
  fail "the page's get_app_settings never reached the database"
device="$(sql "SELECT value FROM app_settings WHERE key = 'device_id'")"
echo "$device" | grep -Eq '^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$' ||
  fail "device id $device is not a UUID v7"

window_box

# Today's block: the timeline shows it below the header (drawn once the notes are loaded);
# typing into it creates the block and its autosave writes the text.
wait_for_drawn 60 200x40+50+70 100 || fail "the timeline's header was not drawn within 60 s"
sleep 1
typed="typed through the window"
wid="$(echo "$geometry" | awk '{print $1}')"
# Without a window manager nothing gives the window the keyboard: focus it directly.
xdotool windowfocus --sync "$wid" || true
xdotool mousemove --sync $((wx + 250)) $((wy + 195)) click 1
sleep 0.5
xdotool type --delay 40 "$typed"
wait_for 20 '[ "$(sql "SELECT content FROM blocks")" = "$typed" ]' ||
  fail "the typed text did not reach local.db (blocks: $(sql "SELECT blockId, content FROM blocks"))"
[ "$(sql "SELECT assignedDate FROM blocks")" = "$(date +%F)" ] || fail "the typed block is not dated today"
# The window's icon is the built-in 32 x 32 image (set by GTK on its own time: under the
# sanitizers on a loaded machine it was once not there yet).
wait_for 20 'xprop -id "$wid" _NET_WM_ICON 2>/dev/null | grep -q "Icon (32 x 32)"' || fail "the window has no 32 x 32 icon"

sleep 1
shot="$out/desktop-window.png"
import -display "$DISPLAY" -window root "$shot" || fail "no screenshot"
echo "screenshot: $shot"
# The title bar shows the light window colour that the setup hook sets (241, 239, 234).
pixel="$(convert "$shot" -format '%[fx:int(255*p{400,12}.r)],%[fx:int(255*p{400,12}.g)],%[fx:int(255*p{400,12}.b)]' info:)"
[ "$pixel" = "241,239,234" ] || fail "the title bar is $pixel, not the window colour 241,239,234"
[ -d "$work/data/$identifier/webview" ] || fail "the web view keeps no data in the data directory"
# Notes are the user's alone: nothing in the data directory lets the group or others in, under
# the caller's umask of 022.
open="$(find "$work/data/$identifier" -perm /077 ! -type l)"
[ -z "$open" ] || fail "open to other users: $open"

kill -0 -- "-$app_pid" 2>/dev/null || fail "the application ended early"

# Clicking the title bar's close button closes the last window, which ends the application.
close_window "$geometry"
# A desktop that asks for dark (here through GTK_THEME, without a settings portal) gets a dark
# window from its first frame: the title bar is sampled from the moment the window shows until
# the page has loaded, and must never be light.
start_app "$exe" GTK_THEME=Adwaita:dark
wait_for_window '"Morvik"' || fail "the dark window did not appear"
drawn=0
for i in $(seq 1 15); do
  import -display "$DISPLAY" -window root "$work/dark-$i.png" 2>/dev/null || fail "no screenshot of the dark window"
  pixel="$(convert "$work/dark-$i.png" -format '%[fx:int(255*p{400,12}.r)],%[fx:int(255*p{400,12}.g)],%[fx:int(255*p{400,12}.b)]' info:)"
  # Black: the window has not drawn yet.
  [ "$pixel" = "0,0,0" ] && continue
  drawn=$((drawn + 1))
  [ "$pixel" = "38,34,23" ] || { cp "$work/dark-$i.png" "$out/desktop-window-dark-failed.png"; fail "frame $i of the dark window's title bar is $pixel, not 38,34,23"; }
  sleep 0.2
done
[ "$drawn" -ge 10 ] || fail "the dark window drew only $drawn of 15 frames"
cp "$work/dark-15.png" "$out/desktop-window-dark.png"
# The page follows the desktop too: its background below the header is the dark page colour.
pixel="$(convert "$work/dark-15.png" -format '%[fx:int(255*p{400,500}.r)],%[fx:int(255*p{400,500}.g)],%[fx:int(255*p{400,500}.b)]' info:)"
[ "$pixel" = "38,34,23" ] || fail "the dark window's page is $pixel, not 38,34,23"
stop_app
echo "the page's get_app_settings stored device id $device; typed text reached local.db; a dark desktop starts dark"
