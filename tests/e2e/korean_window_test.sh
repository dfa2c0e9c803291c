#!/usr/bin/env bash
# The desktop window in Korean under a private Xvfb server, with the user's language taken from
# the environment although its locale is not generated, and the Korean and emoji glyphs drawn
# as glyphs rather than empty boxes.
#
# 1. LANGUAGE=en with LANG=ko_KR.UTF-8: the list in LANGUAGE goes first, the page stores "en".
# 2. LANG=ko_KR.UTF-8 alone: the page stores "ko"; a screenshot of the Korean interface with a
#    note of Korean text and emoji is saved as korean-window-glyphs-a.png, and one with the
#    note's menu open (Korean texts) as korean-window-menu.png.
# 3. Boxes: a missing glyph is drawn as the same empty box whatever the character, so the note
#    line "더보기접기" and its permutation "접기더보기" look the same exactly when the Korean
#    glyphs are missing; and a colour emoji font draws the moon in yellow. Both are checked
#    against the same windows drawn with DejaVu alone, which must show the boxes.
#
#   korean_window_test.sh MORVIK_EXECUTABLE OUTPUT_DIR
#
# Exit 0 passed, 1 failed.
set -euo pipefail
exe="$1"
out="$2"
mkdir -p "$out"
work="$(mktemp -d)"
test_name=korean-window
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb_support.sh"

locale -a 2>/dev/null | grep -qi '^ko_KR' && echo "note: the ko_KR locale is generated here"
start_xvfb
app_dir="$work/data/io.morvik.desktop"
db="$app_dir/local.db"
sql() { sqlite3 -cmd ".timeout 3000" "$db" "$1" 2>/dev/null; }
without_language=(-u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG)

# The "language" the page stored in the web view's local storage (UTF-16 text in SQLite).
stored_language() {
  local file hex
  while IFS= read -r -d '' file; do
    hex="$(sqlite3 -cmd ".timeout 3000" "$file" "SELECT hex(value) FROM ItemTable WHERE key = 'language'" 2>/dev/null)" || continue
    [ -n "$hex" ] || continue
    python3 -c 'import sys; print(bytes.fromhex(sys.argv[1]).decode("utf-16-le"))' "$hex"
    return 0
  done < <(find "$app_dir/webview" -type f \( -name '*.sqlite3' -o -name '*.localstorage' \) -print0 2>/dev/null)
}

# The note's first line in a screenshot of the window.
first_line_region=320x26+180+170
# Pixels that differ clearly in the note's first line (the rest of the window may differ in hover
# and caret states). The card may stand a pixel or a fraction of one further along, which moves
# every thin outline of the boxes: both lines are blurred by a pixel first, which hides such a
# shift (a box line moved by one pixel differs by less than the fuzz) but not a different glyph.
differing() {
  convert "$1" -crop "$first_line_region" +repage -blur 0x1 "$work/line-1.png"
  convert "$2" -crop "$first_line_region" +repage -blur 0x1 "$work/line-2.png"
  compare -fuzz 15% -metric AE "$work/line-1.png" "$work/line-2.png" null: 2>&1 | sed 's/ .*//' || true
}

# Waits until the note's first line has looked the same in three screenshots a second apart:
# the first frame with dark pixels there may still be the page loading (a placeholder, a font
# not yet swapped in), which a loaded machine can show for seconds.
wait_for_still() {
  local seconds="$1" wx wy ww wh same=0
  window_box
  import -display "$DISPLAY" -window root -crop "${ww}x${wh}+${wx}+${wy}" +repage "$work/still-0.png" 2>/dev/null || return 1
  for _ in $(seq 1 "$seconds"); do
    sleep 1
    import -display "$DISPLAY" -window root -crop "${ww}x${wh}+${wx}+${wy}" +repage "$work/still-1.png" 2>/dev/null || continue
    if [ "$(differing "$work/still-0.png" "$work/still-1.png")" = 0 ]; then
      same=$((same + 1))
      [ "$same" -ge 2 ] && return 0
    else
      same=0
    fi
    mv "$work/still-1.png" "$work/still-0.png"
  done
  return 1
}

# Starts the window with the given environment, waits until the page has drawn the note, saves a
# screenshot of the window at `shot` and, when `menu_shot` is given, one with the note's menu
# open there (the "+" button above the note; its texts are translated), and closes it.
run_window() {
  local shot="$1" menu_shot="$2"
  shift 2
  start_app "$exe" "$@"
  local geometry
  window_geometry || fail "the window did not appear"
  wait_for 30 '[ -n "$(sql "SELECT value FROM app_settings WHERE key = '"'"'device_id'"'"'")" ]' ||
    fail "the page never called get_app_settings"
  local wx wy ww wh
  window_box
  # A loaded machine may take many seconds to store the page's language or draw the note (its
  # first line's glyphs or boxes); the page is given a moment more to settle before the screenshot.
  if [ -z "$shot" ]; then
    wait_for 60 '[ -n "$(stored_language)" ]' || fail "the page stored no language within 60 s"
  else
    wait_for_drawn 60 "$first_line_region" 30 || fail "the note was not drawn within 60 s"
    wait_for_still 60 || fail "the note's first line kept changing for 60 s"
  fi
  sleep 1
  if [ -n "$shot" ]; then
    import -display "$DISPLAY" -window root -crop "${ww}x${wh}+${wx}+${wy}" +repage "$shot" || fail "no screenshot"
  fi
  if [ -n "$menu_shot" ]; then
    xdotool mousemove --sync $((wx + 191)) $((wy + 148)) click 1
    xdotool mousemove --sync $((wx + 600)) $((wy + 450))
    sleep 1
    import -display "$DISPLAY" -window root -crop "${ww}x${wh}+${wx}+${wy}" +repage "$menu_shot" || fail "no screenshot"
  fi
  close_window "$geometry"
}

# 1. LANGUAGE before LANG.
run_window "" "" "${without_language[@]}" LANGUAGE=en LANG=ko_KR.UTF-8
language="$(stored_language)"
[ "$language" = en ] || fail "with LANGUAGE=en and LANG=ko_KR.UTF-8 the page stored \"$language\", not \"en\""
echo "LANGUAGE=en LANG=ko_KR.UTF-8: the page chose en"
rm -rf "$app_dir/webview"

# A note of Korean text and emoji on today's page.
now="$(date +%Y-%m-%dT%H:%M:%S%:z)"
sql "INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version)
     VALUES ('0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b', '더보기접기' || char(10) || '🌙', '$now', '$now', '$(date +%F)', 'a0',
             '0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c')" || fail "could not store the note"
# The Korean line first: the editor's caret stands at the end of the text, after the moon.
note() { sql "UPDATE blocks SET content = '$1' || char(10) || '🌙'"; }

# 2. LANG alone, locale not generated.
korean=(-u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=ko_KR.UTF-8)
run_window "$work/glyphs-a.png" "$out/korean-window-menu.png" "${korean[@]}"
language="$(stored_language)"
[ "$language" = ko ] || fail "with LANG=ko_KR.UTF-8 the page stored \"$language\", not \"ko\""
echo "LANG=ko_KR.UTF-8: the page chose ko"
echo "screenshots: $out/korean-window-glyphs-a.png, $out/korean-window-menu.png"
note '접기더보기'
run_window "$work/glyphs-b.png" "" "${korean[@]}"

# 3. The same two windows with DejaVu alone: every Korean glyph and the moon are boxes. The user's
# fontconfig file (which the web view's sandbox lets through) drops every other font folder.
mkdir -p "$work/home/.config/fontconfig"
cat >"$work/home/.config/fontconfig/fonts.conf" <<'CONF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <reset-dirs/>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
</fontconfig>
CONF
run_window "$work/boxes-b.png" "" "${korean[@]}"
note '더보기접기'
run_window "$work/boxes-a.png" "$out/korean-window-menu-dejavu-only.png" "${korean[@]}"
# All four for a person to look at: the Korean window, its permutation, and both with DejaVu alone.
for shot in glyphs-a glyphs-b boxes-a boxes-b; do cp "$work/$shot.png" "$out/korean-window-$shot.png"; done

# Yellow pixels: the colour moon (the page itself has none).
yellow() {
  convert "$1" -colorspace RGB -fx '(r>0.8 && g>0.6 && b<0.35) ? 1 : 0' -format '%[fx:round(mean*w*h)]' info: |
    tail -n 1
}
boxes_diff="$(differing "$work/boxes-a.png" "$work/boxes-b.png")"
glyphs_diff="$(differing "$work/glyphs-a.png" "$work/glyphs-b.png")"
yellow_glyphs="$(yellow "$work/glyphs-a.png")"
yellow_boxes="$(yellow "$work/boxes-a.png")"
echo "pixels that differ between the note and its permutation: $glyphs_diff (DejaVu alone: $boxes_diff)"
echo "yellow pixels: $yellow_glyphs (DejaVu alone: $yellow_boxes)"
[ "$boxes_diff" -le 20 ] || fail "with DejaVu alone the permuted note looks different ($boxes_diff pixels): the box check cannot see boxes"
[ "$glyphs_diff" -ge 100 ] || fail "the Korean note and its permutation look the same: its glyphs are boxes"
[ "$yellow_boxes" -le 2 ] || fail "with DejaVu alone $yellow_boxes yellow pixels: the emoji check cannot see boxes"
[ "$yellow_glyphs" -ge 10 ] || fail "the moon is not drawn in colour ($yellow_glyphs yellow pixels): the emoji is a box"
echo "the Korean interface shows its glyphs; the page followed the environment's language"
