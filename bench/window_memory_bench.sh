#!/usr/bin/env bash
# Resident memory of the desktop window with 10,000 blocks loaded, against a bare WebKitGTK
# window showing an empty page; both under a private Xvfb server, each counted over its whole
# process group (the UI process with WebKit's web and network processes). Prints the ratio.
#
#   bash bench/window_memory_bench.sh BUILD_DIR [blocks]
set -euo pipefail
build="$(cd "$1" && pwd)"
count="${2:-10000}"
work="$(mktemp -d)"
xvfb_pid=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

: >"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"

# The notes: the test host creates and migrates local.db, then the blocks go in by SQL.
id="$(grep -o '"identifier": *"[^"]*"' "$build/generated/app.json" | sed 's/.*"\([^"]*\)"$/\1/')"
db_dir="$work/data/$id"
mkdir -p "$db_dir" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
"$build/morvik_test_host" --data-dir "$db_dir" </dev/null >/dev/null 2>&1
today="$(date +%F)"
sqlite3 -cmd ".timeout 5000" "$db_dir/local.db" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $count - 1)
  INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version)
  SELECT printf('bench-%06d', i), printf('Note %d: a line for the timeline' || char(10) || '- one' || char(10) || '- [ ] two', i),
         '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', date('$today', printf('-%d days', i % 365)),
         printf('a%06d', i), printf('00000000-0000-7000-8000-%012d', i) FROM n"

# KiB resident over a process group, once it has stopped growing (at most 90 s).
settled_rss() {
  local pgid="$1" last=0 now steady=0
  for _ in $(seq 1 90); do
    sleep 1
    now="$(ps -o rss= -g "$pgid" | awk '{s += $1} END {print s + 0}')"
    if [ "$now" -gt 0 ] && [ $((now > last ? now - last : last - now)) -lt $((now / 100)) ]; then
      steady=$((steady + 1))
      [ "$steady" -ge 3 ] && break
    else
      steady=0
    fi
    last="$now"
  done
  echo "$now"
}

env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" GTK_A11Y=none NO_AT_BRIDGE=1 \
  setsid dbus-run-session -- "$build/morvik" >/dev/null 2>&1 &
pids+=($!)
app_kib="$(settled_rss "${pids[0]}")"
kill -TERM -- "-${pids[0]}" 2>/dev/null || true

env HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" GTK_A11Y=none NO_AT_BRIDGE=1 \
  setsid dbus-run-session -- "$build/bridge_roundtrip_bench" --bare-window >/dev/null 2>&1 &
pids+=($!)
bare_kib="$(settled_rss "${pids[1]}")"

awk -v a="$app_kib" -v b="$bare_kib" -v n="$count" 'BEGIN {
  printf "resident memory: window with %d blocks %.0f MiB, bare WebKitGTK window %.0f MiB, ratio %.2f\n", n, a / 1024, b / 1024, a / b }'
