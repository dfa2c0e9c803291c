#!/usr/bin/env bash
# The window's themes as a user switches them in Settings, under a private Xvfb server:
#
# 1. A light desktop: choosing Dark makes the window dark, with title-bar buttons drawn light on
#    it; choosing Auto then makes it light again, and the theme choices look as they did before
#    (Auto's subtitle reads "Light"): "auto" follows the desktop, not what the window asked for.
# 2. A dark desktop (GTK_THEME=Adwaita:dark): Light, then Auto, gives the dark window again.
# 3. The recovery code field of the join dialog, in both themes, with its placeholder and with a
#    whole code typed: neither reaches the field's right edge (a field that scrolls, or text cut
#    off, would). Screenshots of each go to OUTPUT_DIR for a person to look at.
#
# The window is 800 x 600 at the screen's corner (no window manager), so the page's controls
# stand at fixed places; each step waits for what it should have changed.
#
#   theme_window_test.sh MORVIK_EXECUTABLE OUTPUT_DIR
#
# Exit 0 passed, 1 failed.
set -euo pipefail
exe="$1"
out="$2"
mkdir -p "$out"
work="$(mktemp -d)"
test_name=theme-window
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb_support.sh"

light="241,239,234"
dark="38,34,23"
shot() { import -display "$DISPLAY" -window root -crop 800x600+0+0 +repage "$1" 2>/dev/null; }
pixel() { convert "$1" -format "%[fx:int(255*p{$2}.r)],%[fx:int(255*p{$2}.g)],%[fx:int(255*p{$2}.b)]" info:; }
# Pixels of the region W x H + X + Y that stand out from the region's top-left pixel (text on a
# plain ground, in either theme).
marks() {
  convert "$1" -crop "$2" +repage -colorspace Gray -fx 'abs(u - p{0,0}) > 0.25 ? 1 : 0' \
    -format '%[fx:round(mean*w*h)]' info: | tail -n 1
}
# Pixels that differ clearly between the same region of two screenshots.
differing() {
  convert "$1" -crop "$3" +repage "$work/region-1.png"
  convert "$2" -crop "$3" +repage "$work/region-2.png"
  compare -fuzz 15% -metric AE "$work/region-1.png" "$work/region-2.png" null: 2>&1 | sed 's/ .*//' || true
}
# Moves the pointer to X Y (xdotool's --sync waits for a move, which never comes when the pointer
# is there already).
point() {
  local X Y SCREEN WINDOW
  eval "$(xdotool getmouselocation --shell)"
  [ "$X" = "$1" ] && [ "$Y" = "$2" ] || xdotool mousemove --sync "$1" "$2"
}
click() {
  point "$1" "$2"
  xdotool click 1
  # The pointer leaves the control, so that no hover state is in the screenshots.
  point 790 590
}
# Turns the mouse wheel over the settings dialog: `down` or `up`, `times` notches.
wheel() {
  point 400 450
  xdotool click --repeat "$2" --delay 50 "$([ "$1" = down ] && echo 5 || echo 4)"
  point 790 590
}
# Whether the window is drawn in the theme: the title bar in its colour (the shell's part) and
# the settings dialog's ground light or dark (the page's part, which may be drawn later).
theme_is() {
  local bar=$light ground_dark=0
  [ "$1" = dark ] && bar=$dark ground_dark=1
  shot "$work/now.png" && [ "$(pixel "$work/now.png" 400,12)" = "$bar" ] &&
    [ "$(convert "$work/now.png" -format '%[fx:p{200,100}.intensity < 0.5 ? 1 : 0]' info:)" = "$ground_dark" ]
}
# Waits until the region W x H + X + Y has looked the same in three screenshots a second apart
# (the page may still be drawing the last change, or its colour transitions, and on a loaded
# machine it can go a moment without drawing at all); the last one is left at `file`.
settled() {
  local file="$1" region="$2" same=0
  shot "$work/settle-0.png" || return 1
  for _ in $(seq 1 40); do
    sleep 1
    shot "$file" || continue
    if [ "$(differing "$work/settle-0.png" "$file" "$region")" = 0 ]; then
      same=$((same + 1))
      [ "$same" -ge 2 ] && return 0
    else
      same=0
      cp "$file" "$work/settle-0.png"
    fi
  done
  return 1
}

# Regions of the settings dialog and the join dialog.
settings_title=90x24+180+112
theme_choices=432x66+179+228
close_symbol=14x14+766+20
settings_dialog=476x462+162+91
code_field=372x36+214+255
# Where the last group of a whole code stands, and the field's last pixels before its border.
code_last_group=44x20+470+262
field_right_end=14x20+566+262
recovery_title=230x26+214+216

# Starts the window and waits until the page has drawn its header.
open_window() {
  start_app "$exe" "$@"
  window_geometry || fail "the window did not appear"
  wid="$(echo "$geometry" | awk '{print $1}')"
  # Without a window manager nothing gives the window the keyboard: focus it directly.
  xdotool windowfocus --sync "$wid" || true
  wait_for 60 'shot "$work/now.png" && [ "$(marks "$work/now.png" 200x40+50+70)" -ge 100 ]' ||
    fail "the timeline's header was not drawn within 60 s"
}

# Opens Settings (the gear in the header); a click that lands while the page is still busy is
# given again, a few times.
open_settings() {
  for _ in 1 2 3 4 5; do
    click 722 90
    if wait_for 5 'shot "$work/now.png" && [ "$(marks "$work/now.png" "$settings_title")" -ge 80 ]'; then return 0; fi
  done
  fail "Settings did not open"
}

choose_theme() {
  local name="$1" x
  case "$name" in
    Auto) x=250 ;;
    Light) x=395 ;;
    Dark) x=540 ;;
  esac
  click "$x" 260
}

# The join dialog's recovery code field in the current theme: screenshots with the placeholder
# and with a whole code typed (the widest letters), each checked at the field's right end.
# Settings is open and scrolled to its top; it is left so.
check_code_field() {
  local theme="$1"
  wheel down 3
  settled "$work/now.png" "$settings_dialog" || fail "the settings dialog kept scrolling ($theme)"
  click 395 425
  wait_for 10 'shot "$work/now.png" && [ "$(marks "$work/now.png" "$recovery_title")" -ge 150 ]' ||
    fail "the recovery code dialog did not open ($theme)"
  settled "$out/theme-window-$theme-code-placeholder.png" "$code_field" || fail "the code field kept changing ($theme)"
  [ "$(marks "$out/theme-window-$theme-code-placeholder.png" "$field_right_end")" = 0 ] ||
    fail "the code field's placeholder reaches its right edge ($theme): cut off"
  xdotool type --delay 20 "MWMWMWMWMWMWMWMWMWMWMWMWMWMW"
  # The page may take a while for the keys on a loaded machine: the last group is drawn at last.
  wait_for 30 'shot "$work/now.png" && [ "$(marks "$work/now.png" "$code_last_group")" -ge 30 ]' ||
    fail "the typed code's last group was not drawn where a whole code ends ($theme)"
  settled "$out/theme-window-$theme-code-typed.png" "$code_field" || fail "the code field kept changing ($theme)"
  [ "$(marks "$out/theme-window-$theme-code-typed.png" "$field_right_end")" = 0 ] ||
    fail "a whole code reaches the code field's right edge ($theme): the field scrolls"
  xdotool key Escape
  wait_for 10 'shot "$work/now.png" && [ "$(marks "$work/now.png" "$recovery_title")" -lt 150 ]' ||
    fail "the recovery code dialog did not close ($theme)"
  wheel up 5
  settled "$work/now.png" "$settings_dialog" || fail "the settings dialog kept scrolling ($theme)"
}

start_xvfb

# 1. A light desktop.
open_window
open_settings
wait_for 20 'theme_is light' || fail "a light desktop's window is not light"
settled "$work/auto-before.png" "$theme_choices" || fail "the theme choices kept changing"
choose_theme Dark
wait_for 20 'theme_is dark' || fail "choosing Dark left the window $(pixel "$work/now.png" 400,12)"
settled "$out/theme-window-dark.png" "$theme_choices" || fail "the theme choices kept changing"
# The title bar's buttons are drawn for the dark ground: the close symbol is light on it.
[ "$(marks "$out/theme-window-dark.png" "$close_symbol")" -ge 10 ] ||
  fail "the close button's symbol does not stand out from the dark title bar"
check_code_field dark
choose_theme Auto
wait_for 20 'theme_is light' ||
  fail "Dark, then Auto, on a light desktop left the window $(pixel "$work/now.png" 400,12), not light"
settled "$out/theme-window-auto-light.png" "$theme_choices" || fail "the theme choices kept changing"
# Auto, selected and reading "Light", exactly as before Dark was chosen.
diff_choices="$(differing "$work/auto-before.png" "$out/theme-window-auto-light.png" "$theme_choices")"
[ "$diff_choices" -le 20 ] || fail "the theme choices under Auto differ from before Dark ($diff_choices pixels): Auto's subtitle changed"
[ "$(marks "$out/theme-window-auto-light.png" "$close_symbol")" -ge 10 ] ||
  fail "the close button's symbol does not stand out from the light title bar"
check_code_field light
close_window "$geometry"

# 2. A dark desktop: Auto stays dark after Light.
open_window GTK_THEME=Adwaita:dark
open_settings
wait_for 20 'theme_is dark' || fail "a dark desktop's window is not dark"
settled "$work/dark-desktop-auto.png" "$theme_choices" || fail "the theme choices kept changing"
choose_theme Light
wait_for 20 'theme_is light' || fail "choosing Light on a dark desktop left the window $(pixel "$work/now.png" 400,12)"
settled "$out/theme-window-dark-desktop-light.png" "$theme_choices" || fail "the theme choices kept changing"
# The buttons are drawn for the light ground although GTK's own variant stays dark.
[ "$(marks "$out/theme-window-dark-desktop-light.png" "$close_symbol")" -ge 10 ] ||
  fail "the close button's symbol does not stand out from the light title bar on a dark desktop"
choose_theme Auto
wait_for 20 'theme_is dark' ||
  fail "Light, then Auto, on a dark desktop left the window $(pixel "$work/now.png" 400,12), not dark"
settled "$out/theme-window-dark-desktop-auto.png" "$theme_choices" || fail "the theme choices kept changing"
diff_choices="$(differing "$work/dark-desktop-auto.png" "$out/theme-window-dark-desktop-auto.png" "$theme_choices")"
[ "$diff_choices" -le 20 ] || fail "the theme choices under Auto on a dark desktop differ from the start ($diff_choices pixels)"
close_window "$geometry"
echo "screenshots: $out/theme-window-*.png"
echo "Auto follows the desktop after Dark and after Light; the code field shows its placeholder and a whole code"
