# Shared by the desktop window benchmarks (sourced): a private Xvfb server, the cleanup of
# every process group they start, the application identifier and the seeding of notes.
# Expects `build` (the build folder) to be set.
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

app_id="$(grep -o '"identifier": *"[^"]*"' "$build/generated/app.json" | sed 's/.*"\([^"]*\)"$/\1/')"
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

# seed_notes DATA_HOME COUNT: local.db of the application under DATA_HOME (created and
# migrated by the test host) with COUNT short notes over the 365 days up to today.
seed_notes() {
  local db_dir="$1/$app_id" count="$2" today
  mkdir -p "$db_dir"
  "$build/morvik_test_host" --data-dir "$db_dir" </dev/null >/dev/null 2>&1
  today="$(date +%F)"
  sqlite3 -cmd ".timeout 5000" "$db_dir/local.db" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $count - 1)
    INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version)
    SELECT printf('bench-%07d', i), printf('Note %d: a line for the timeline' || char(10) || '- one' || char(10) || '- [ ] two', i),
           '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', date('$today', printf('-%d days', (i * 365) / $count)),
           printf('a%07d', i), printf('00000000-0000-7000-8000-%012d', i) FROM n"
}

# start_group ARGS...: runs ARGS in a process group of its own under a private session bus;
# sets `group` to its id.
start_group() {
  env HOME="$work/home" XDG_DATA_HOME="${data_home:-$work/data}" XDG_RUNTIME_DIR="$work/runtime" GTK_A11Y=none NO_AT_BRIDGE=1 \
    setsid dbus-run-session -- "$@" >/dev/null 2>&1 &
  group=$!
  pids+=("$group")
}
