#!/usr/bin/env bash
# The Debian packages as a user meets them: cpack builds them from the build folder; the desktop
# package declares its libraries, fonts and polkitd, carries the executable, desktop entry,
# icons, polkit policy and valid metainfo (and not the server), recommends no agent; the server package carries the
# server and its unit. What its recommendations would bring onto a bare machine is planned by
# apt against an empty package list (no agent, nothing heavy, at most 20 MiB), since this machine
# may hold them already. Then `apt-get install ./morvik_*.deb` installs it with its recommendations
# (checked again: no agent, nothing heavy) on this machine, the
# installed /usr/bin/morvik runs the Korean window test under Xvfb, and the package is removed
# again (a polkit policy that was there before is put back).
#
#   deb_test.sh BUILD_DIR OUTPUT_DIR IDENTIFIER
#
# Exit 0 passed, 1 failed, 77 skipped (not root, a tool missing, or a morvik package already
# installed, which this test leaves alone).
set -euo pipefail
build="$1"
out="$2"
id="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in cpack apt-get dpkg-deb dpkg-shlibdeps appstreamcli Xvfb; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
dpkg-query -W -f='${Status}' morvik 2>/dev/null | grep -q "install ok installed" &&
  skip "a morvik package is installed here already"

work="$(mktemp -d)"
policy="/usr/share/polkit-1/actions/$id.policy"
installed=0
restore() {
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=120 morvik >/dev/null 2>&1 ||
      dpkg -r morvik >/dev/null 2>&1 || true
  fi
  [ -f "$work/saved.policy" ] && [ ! -e "$policy" ] && install -m 644 "$work/saved.policy" "$policy"
  rm -rf "$work"
}
trap restore EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  fail "cpack failed: $(tail -n 20 "$work/cpack.log")"
desktop="$(ls "$work"/pkg/morvik_*.deb)"
server="$(ls "$work"/pkg/morvik-sync-server_*.deb)"
echo "packages: $(basename "$desktop") $(du -h "$desktop" | cut -f1), $(basename "$server") $(du -h "$server" | cut -f1)"

depends="$(dpkg-deb -f "$desktop" Depends)"
echo "Depends: $depends"
for dep in libwebkitgtk-6.0-4 libgtk-4-1 libsecret-1-0 libpolkit-gobject-1-0 fonts-noto-cjk fonts-noto-color-emoji polkitd; do
  echo "$depends" | grep -q "\b$dep\b" || fail "the package does not depend on $dep"
done
recommends="$(dpkg-deb -f "$desktop" Recommends)"
echo "Recommends: $recommends"
# Only real, light packages: a virtual one lets apt pick any provider.
! echo "$recommends" | grep -q "polkit-1-auth-agent" || fail "the package recommends an authentication agent"
# The long description's lines start with one blank, so that it shows as text, not preformatted.
dpkg-deb -f "$desktop" Description | sed -n 2p | grep -q '^ [^ ]' ||
  fail "the description's second line does not start with exactly one blank: $(dpkg-deb -f "$desktop" Description | sed -n 2p)"
dpkg-deb -c "$desktop" | awk '{print $NF}' >"$work/files"
for file in ./usr/bin/morvik "./usr/share/applications/$id.desktop" "./usr/share/polkit-1/actions/$id.policy" \
            "./usr/share/metainfo/$id.metainfo.xml" "./usr/share/icons/hicolor/32x32/apps/$id.png" \
            "./usr/share/icons/hicolor/128x128/apps/$id.png" "./usr/share/icons/hicolor/256x256/apps/$id.png"; do
  grep -qx "$file" "$work/files" || fail "the package lacks $file"
done
! grep -q "morvik-sync-server" "$work/files" || fail "the desktop package carries the sync server"
dpkg-deb -x "$desktop" "$work/root"
appstreamcli validate --no-net --explain "$work/root/usr/share/metainfo/$id.metainfo.xml" >/dev/null ||
  fail "appstreamcli refused the packaged metainfo"
dpkg-deb -x "$server" "$work/server"
[ -x "$work/server/usr/bin/morvik-sync-server" ] || fail "the server package lacks the server"
grep -q "^ExecStart=/usr/bin/morvik-sync-server " "$work/server/usr/lib/systemd/system/morvik-sync-server.service" ||
  fail "the server package's unit does not start /usr/bin/morvik-sync-server"

# Libraries a light desktop package never brings: toolkits of other desktops, GIS, vision and
# database client libraries (what an agent of another desktop pulled in once).
heavy_names='^(libqt|qt[0-9]|libkf5|libgdal|gdal-|libopencv|opencv|libmariadb|mariadb-|libmysql|mysql-)'
agents="$(apt-cache showpkg polkit-1-auth-agent | sed -n '/^Reverse Provides:/,$p' | awk 'NR > 1 {print $1}' | sort -u)"
# On a bare machine: apt plans the install against an empty list of installed packages, once of
# the package and once of the same package without its Recommends field; the difference is what
# our recommendations bring anywhere (with what they recommend in turn), apart from what the
# libraries' own recommendations bring.
: >"$work/bare-status"
plan() {
  apt-get install -s -o Dir::State::status="$work/bare-status" "$1" 2>"$work/plan.log" | awk '/^Inst /{print $2}' | sort
}
dpkg-deb -R "$desktop" "$work/norec"
sed -i '/^Recommends:/d' "$work/norec/DEBIAN/control"
dpkg-deb -b -Zgzip -z1 "$work/norec" "$work/norec.deb" >/dev/null
plan "$desktop" >"$work/bare-with"
plan "$work/norec.deb" >"$work/bare-without"
[ -s "$work/bare-without" ] || fail "apt could not plan the install on a bare machine: $(tail -n 5 "$work/plan.log")"
comm -23 "$work/bare-with" "$work/bare-without" >"$work/bare-recommended"
bare_kib=0
if [ -s "$work/bare-recommended" ]; then
  bare_kib="$(xargs apt-cache show --no-all-versions <"$work/bare-recommended" 2>/dev/null |
    awk '/^Installed-Size:/ {s += $2} END {print s + 0}')"
fi
echo "on a bare machine our recommendations bring $(wc -l <"$work/bare-recommended") packages, $((bare_kib / 1024)) MiB: $(tr '\n' ' ' <"$work/bare-recommended")"
heavy="$(grep -xF -f <(echo "$agents") "$work/bare-recommended" || true; grep -E "$heavy_names" "$work/bare-recommended" || true)"
[ -z "$heavy" ] || fail "on a bare machine the recommendations bring $heavy"
[ "$bare_kib" -le $((20 * 1024)) ] || fail "on a bare machine the recommendations bring $((bare_kib / 1024)) MiB"

# Installed into the live system, as a user would, and removed again at the end.
[ -f "$policy" ] && cp "$policy" "$work/saved.policy"
# With its recommendations, as the README says to install it; what came besides morvik and
# its dependencies is what the recommendations brought, and none of it is an agent or heavy.
packages_now() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort; }
packages_now >"$work/before"
apt-get install -s --no-install-recommends "$desktop" 2>/dev/null | awk '/^Inst /{print $2}' | sort >"$work/needed"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=120 \
  "$desktop" >"$work/apt.log" 2>&1 || fail "apt-get install failed: $(tail -n 20 "$work/apt.log")"
packages_now >"$work/after"
comm -13 "$work/before" "$work/after" | comm -23 - "$work/needed" | grep -vx morvik >"$work/recommended" || true
echo "brought by the recommendations: $(tr '\n' ' ' <"$work/recommended")"
heavy="$(grep -xF -f <(echo "$agents") "$work/recommended" || true; grep -E "$heavy_names" "$work/recommended" || true)"
[ -z "$heavy" ] || fail "the recommendations brought $heavy"
[ "$(wc -l <"$work/recommended")" -le 15 ] || fail "the recommendations brought $(wc -l <"$work/recommended") packages"
[ -x /usr/bin/morvik ] || fail "no /usr/bin/morvik after the install"
[ -f "$policy" ] || fail "the install left no polkit policy in /usr/share/polkit-1/actions"
dpkg -L morvik | grep -qx "$policy" || fail "the policy does not belong to the package"
bash "$here/korean_window_test.sh" /usr/bin/morvik "$out/installed-package" || fail "the installed program failed the window test"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=120 morvik >"$work/apt.log" 2>&1 ||
  fail "apt-get remove failed: $(tail -n 20 "$work/apt.log")"
installed=0
[ ! -e /usr/bin/morvik ] || fail "/usr/bin/morvik is still there after the removal"
echo "the package installs, starts under Xvfb in Korean and is removed again"
