#!/bin/sh
# Runs the gtest cases KeyringNeverAnswers* on a private D-Bus session whose only service is a
# Secret Service that the bus starts on demand and that never takes its name: every keyring call
# waits on a service that does not come. With "absent", the cases KeyringNotOnBus* on the same
# bus without that service: no keyring is on the bus at all. The bus, the would-be service and
# the folder end with the run.
#
#   sh tests/keyring/run-with-silent-keyring.sh path/to/morvik_tests [absent]
set -eu
bin="$1"
mode="${2:-silent}"
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
bus_pid=""
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -f "$tmp/service.pid" ] && kill "$(cat "$tmp/service.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
mkdir -p "$tmp/services" "$tmp/home"
cat >"$tmp/never-ready.sh" <<SCRIPT
#!/bin/sh
echo \$\$ >"$tmp/service.pid"
exec sleep 60
SCRIPT
chmod +x "$tmp/never-ready.sh"
if [ "$mode" != absent ]; then
  printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%s\n' "$tmp/never-ready.sh" \
    >"$tmp/services/org.freedesktop.secrets.service"
fi
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$tmp/bus</listen>
  <servicedir>$tmp/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile </dev/null >/dev/null 2>&1 &
bus_pid=$!
i=0
until [ -S "$tmp/bus" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then echo "the private bus did not start" >&2; exit 1; fi
  sleep 0.1
done
unset DISPLAY WAYLAND_DISPLAY
export HOME="$tmp/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
if [ "$mode" = absent ]; then
  MORVIK_KEYRING_NOT_ON_BUS=1 "$bin" --gtest_filter="KeyringNotOnBus*"
else
  MORVIK_KEYRING_NEVER_ANSWERS=1 "$bin" --gtest_filter="KeyringNeverAnswers*"
fi
