#!/bin/sh
# Runs the keyring tests (gtest filter Keyring*) against a throwaway gnome-keyring-daemon on a
# private D-Bus session. HOME, the XDG folders and the runtime folder point into a temporary
# folder, so the user's own keyring and session bus are never touched; the daemon is stopped
# and the folder removed at the end.
#
#   sh tests/keyring/run-with-private-keyring.sh path/to/morvik_tests [extra gtest args]
set -eu
bin="$1"
shift
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache"
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
# The keyring tests skip themselves unless they run here.
export MORVIK_PRIVATE_KEYRING=1
# No display: a keyring prompt can never appear on the user's screen.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# GLib keeps process-wide singletons (the bus connection, the Secret Service proxy).
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"

exec dbus-run-session -- sh -c '
  bin="$1"; shift
  printf %s throwaway | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then echo "the keyring daemon did not start" >&2; kill "$daemon" 2>/dev/null; exit 1; fi
    sleep 0.1
  done
  status=0
  "$bin" --gtest_filter="Keyring*" "$@" || status=$?
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit "$status"
' sh "$bin" "$@"
