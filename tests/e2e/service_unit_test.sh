#!/usr/bin/env bash
# The sync server's systemd unit as `cmake --install` writes it: systemd-analyze verify accepts
# it without a single complaint (it names the installed executable, which must exist), and it
# keeps the sandbox: its own user, a state folder, a read-only system, no privileges.
#
#   service_unit_test.sh BUILD_DIR
#
# Exit 0 passed, 1 failed, 77 skipped (no systemd-analyze).
set -euo pipefail
build="$1"
command -v systemd-analyze >/dev/null 2>&1 || { echo "skipped: systemd-analyze is not installed"; exit 77; }
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" --component sync-server >/dev/null
unit="$prefix/lib/systemd/system/morvik-sync-server.service"
[ -f "$unit" ] || fail "no unit at $unit"
[ -x "$prefix/bin/morvik-sync-server" ] || fail "the server is not installed beside its unit"
grep -qx "ExecStart=$prefix/bin/morvik-sync-server .*" "$unit" || fail "ExecStart does not name the installed server"

# verify exits 0 on unknown keys and bad values too: any output is a failure.
report="$(systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify failed: $report"
[ -z "$report" ] || fail "systemd-analyze verify complained: $report"

for line in DynamicUser=yes StateDirectory=morvik-sync-server ProtectSystem=strict ProtectHome=yes \
            NoNewPrivileges=yes PrivateTmp=yes PrivateDevices=yes CapabilityBoundingSet= UMask=0077; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# The server keeps its store in the state folder, which is the only place it may write.
grep -q -- "--store sqlite:/var/lib/morvik-sync-server/" "$unit" || fail "the store is not in the state folder"
if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  exposure="$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
  echo "exposure: $exposure"
  systemd-analyze security --offline=yes --threshold=20 "$unit" >/dev/null 2>&1 ||
    fail "the unit's exposure $exposure is above 2.0"
fi
echo "the unit verifies and keeps its sandbox"
