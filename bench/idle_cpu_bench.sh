#!/usr/bin/env bash
# CPU used by the idle desktop window with the caret in a note (a year of notes: 925 blocks
# over 365 days), against a bare WebKitGTK window showing a bare CodeMirror editor with its
# caret; both under a private Xvfb server, each counted over its whole process group (the UI
# process with WebKit's web and network processes) for 10 s after the caret was placed by a
# click. Prints both as a share of one core and their ratio (goal: within 1.5x).
#
#   bash bench/idle_cpu_bench.sh BUILD_DIR [blocks] [seconds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"
count="${2:-925}"
seconds="${3:-10}"
case "$count$seconds" in *[!0-9]*) echo "blocks and seconds are whole numbers" >&2; exit 2 ;; esac
source "$here/window_support.sh"
seed_notes "$work/data" "$count"
node "$here/bare_editor.mjs" "$work/bare.html"

# Clock ticks (user + system) used so far by each process of a process group, as "pid ticks"
# lines.
group_ticks() {
  local p t
  for p in $(ps -o pid= -g "$1"); do
    t="$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null)" || continue
    [ -n "$t" ] && echo "$p $t"
  done
}

# Ticks used between two samples of group_ticks: a process that started meanwhile counts from
# zero, one that ended counts no more (its last ticks cannot be read), so the sum never drops.
ticks_between() {
  awk 'NR == FNR { before[$1] = $2; next } { d = $2 - before[$1]; if (d > 0) used += d } END { print used + 0 }' "$1" "$2"
}

# Starts a window, waits for it to settle, clicks at the given point of it and sets `share` to
# the share of one core (in per cent) its process group used over the next `seconds`.
idle_share() {
  local name="$1" x="$2" y="$3"
  shift 3
  start_group "$@"
  local pgid="$group"
  local win=""
  for _ in $(seq 1 300); do
    win="$(xdotool search --onlyvisible --name "$name" 2>/dev/null | tail -n 1 || true)"
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "no window appeared" >&2; exit 1; }
  # Loading and first drawing are over well before this.
  sleep 8
  xdotool windowmove "$win" 0 0 windowfocus --sync "$win" mousemove --window "$win" "$x" "$y" click 1 >/dev/null 2>&1 || true
  sleep 1
  local hz
  hz="$(getconf CLK_TCK)"
  group_ticks "$pgid" >"$work/ticks-before"
  sleep "$seconds"
  group_ticks "$pgid" >"$work/ticks-after"
  kill -TERM -- "-$pgid" 2>/dev/null || true
  local used
  used="$(ticks_between "$work/ticks-before" "$work/ticks-after")"
  share="$(awk -v d="$used" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * d / hz / s }')"
}

idle_share "$(grep -o '"title": *"[^"]*"' "$build/generated/app.json" | head -n 1 | sed 's/.*"\([^"]*\)"$/\1/')" 500 260 "$build/morvik"
app="$share"
idle_share "Bare WebKitGTK" 400 40 "$build/bridge_roundtrip_bench" --bare-page "$work/bare.html"
bare="$share"
awk -v a="$app" -v b="$bare" -v n="$count" -v s="$seconds" 'BEGIN {
  r = b > 0 ? a / b : (a > 0 ? 999 : 1)
  printf "idle CPU over %d s with the caret in a note: window with %d blocks %.2f%% of a core, bare CodeMirror page %.2f%%, ratio %.2f (goal <= 1.5)\n", s, n, a, b, r }'
