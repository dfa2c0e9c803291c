#!/bin/bash
# Unlocking the vault as an ordinary user, against the real polkitd: a throwaway system bus, the
# daemon on it with only our action installed, a test user with a known password and pkttyagent
# answering for that user on a pseudo-terminal. The right password is authorized, a wrong one is
# not. Everything happens in a private mount namespace (the bus socket, the action folder and
# the user files are mounted over there only), so the machine's own files are never touched.
#
#   bash tests/polkit/run-private-polkit.sh PROBE POLICY_FILE ACTION_ID
#
# Needs root (to make the namespace and run polkitd); exits 77 (skipped) when that or a tool is
# missing.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 PROBE POLICY_FILE ACTION_ID" >&2; exit 2; }
  if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root for a private mount namespace and polkitd"; exit 77; fi
  for tool in unshare dbus-daemon pkttyagent setpriv openssl python3 /usr/lib/polkit-1/polkitd \
              /usr/lib/polkit-1/polkit-agent-helper-1; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
  done
  exec timeout 270 unshare --mount --propagation private bash "$0" --inside "$@"
fi
shift
probe="$1" policy="$2" action="$3"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
mkdir "$tmp/actions"
cp "$policy" "$tmp/actions/$action.policy"
cp "$probe" "$tmp/probe"
chmod 755 "$tmp/probe"

# The test user, in copies of the user files that only this namespace sees.
uid=4242
cp /etc/passwd /etc/shadow /etc/group "$tmp/"
echo "morvik-polkit-test:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>"$tmp/passwd"
echo "morvik-polkit-test:$(openssl passwd -6 'right horse battery'):19000:0:99999:7:::" >>"$tmp/shadow"
echo "morvik-polkit-test:x:$uid:" >>"$tmp/group"
for f in passwd shadow group; do mount --bind "$tmp/$f" "/etc/$f"; done
mount --bind "$tmp/actions" /usr/share/polkit-1/actions
# The setuid helper of the agent ignores DBUS_SYSTEM_BUS_ADDRESS: the bus sits at the usual place.
mkdir -p /run/dbus
mount -t tmpfs tmpfs /run/dbus

dbus-daemon --config-file="$here/bus.conf" --nofork --print-address=3 3>"$tmp/address" 2>"$tmp/bus.log" &
pids+=($!)
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
[ -S /run/dbus/system_bus_socket ] || { echo "the private system bus did not start"; cat "$tmp/bus.log"; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
/usr/lib/polkit-1/polkitd --no-debug >"$tmp/polkitd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q true && break
  sleep 0.05
done

# GLib keeps process-wide singletons that the leak checker would report.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
status=0
python3 "$here/drive_agent.py" "$tmp/probe" "$action" "$uid" || status=$?
if [ $status -ne 0 ]; then
  echo "--- polkitd"; cat "$tmp/polkitd.log"
fi
exit $status
