#!/usr/bin/env bash
# Resident memory of the desktop window with 10,000 and with 100,000 blocks loaded, against a
# bare WebKitGTK window showing an empty page; all under a private Xvfb server, each counted
# over its whole process group (the UI process with WebKit's web and network processes).
# Prints each figure and its ratio to the bare window (goal: <= 1.3x with 10,000 blocks,
# <= 1.5x with 100,000).
#
#   bash bench/window_memory_bench.sh BUILD_DIR [blocks ...]
set -euo pipefail
build="$(cd "$1" && pwd)"
shift
counts=("$@")
[ "${#counts[@]}" -gt 0 ] || counts=(10000 100000)
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/window_support.sh"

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

start_group "$build/bridge_roundtrip_bench" --bare-window
bare_kib="$(settled_rss "$group")"
kill -TERM -- "-$group" 2>/dev/null || true

for count in "${counts[@]}"; do
  case "$count" in '' | *[!0-9]*) echo "not a number of blocks: $count" >&2; exit 2 ;; esac
  data_home="$work/data-$count"
  seed_notes "$data_home" "$count"
  start_group "$build/morvik"
  app_kib="$(settled_rss "$group")"
  kill -TERM -- "-$group" 2>/dev/null || true

  awk -v a="$app_kib" -v b="$bare_kib" -v n="$count" 'BEGIN {
    goal = n >= 100000 ? 1.5 : 1.3
    printf "resident memory: window with %d blocks %.0f MiB, bare WebKitGTK window %.0f MiB, ratio %.2f (goal: <= %.1fx)\n", n, a / 1024, b / 1024, a / b, goal }'
done
