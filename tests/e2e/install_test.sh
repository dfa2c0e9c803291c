#!/usr/bin/env bash
# The installed layout: the executable, the desktop entry named after the identifier with its
# PNG icons in the hicolor theme, the polkit policy of the vault's unlock action, the AppStream
# metainfo (accepted by appstreamcli validate), and the five bundle icons rendered in the build
# folder.
#
#   install_test.sh BUILD_DIR IDENTIFIER
set -euo pipefail
build="$1"
id="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/morvik" ] || fail "no executable"
entry="$prefix/share/applications/$id.desktop"
[ -f "$entry" ] || fail "no desktop entry $entry"
grep -qx "Icon=$id" "$entry" || fail "the desktop entry names another icon"
grep -qx "Exec=morvik" "$entry" || fail "the desktop entry starts another program"
grep -qx "Type=Application" "$entry" || fail "the desktop entry is not an application"
for size in 32 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  file "$png" | grep -q "PNG image data, $size x $size" || fail "$png is not a $size x $size PNG"
done

policy="$prefix/share/polkit-1/actions/$id.policy"
[ -f "$policy" ] || fail "no polkit policy $policy"
grep -q "<action id=\"$id.unlock-vault\">" "$policy" || fail "the policy lacks the unlock action"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[ -f "$metainfo" ] || fail "no metainfo $metainfo"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo names another identifier"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch the desktop entry"
command -v appstreamcli >/dev/null 2>&1 || fail "appstreamcli is missing (bash scripts/install-deps.sh --test installs it)"
# Warnings and errors fail; advice (AppStream 1.0 on Debian 13 advises the <developer> block,
# which the 0.16 of Debian 12 does not know) does not.
report="$(appstreamcli validate --no-net --explain "$metainfo" 2>&1)" || fail "appstreamcli refused the metainfo: $report"

icons="$build/icons"
file "$icons/32x32.png" | grep -q "PNG image data, 32 x 32" || fail "32x32.png"
file "$icons/128x128.png" | grep -q "PNG image data, 128 x 128" || fail "128x128.png"
file "$icons/128x128@2x.png" | grep -q "PNG image data, 256 x 256" || fail "128x128@2x.png"
file "$icons/icon.icns" | grep -q "Mac OS X icon" || fail "icon.icns"
file "$icons/icon.ico" | grep -q "MS Windows icon resource - 4 icons" || fail "icon.ico"
echo "installed layout and icons are in place"
