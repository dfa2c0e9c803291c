#!/usr/bin/env bash
# Installs the Debian packages and the front end's npm packages that building and running the
# application need; with --test also the tools that the tests, the benchmarks and the release
# script use. Safe to run again: apt-get skips what is there, npm ci only runs when the lock file
# changed.
#
#   bash scripts/install-deps.sh [--test]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

with_tests=0
case "${1:-}" in
  --test) with_tests=1 ;;
  "") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

# Building the application and the sync server, and what the window needs at run time: polkitd
# for unlocking the vault, and fonts with the Korean and emoji glyphs of the interface.
packages=(
  build-essential cmake ninja-build pkg-config ccache
  libsqlite3-dev libboost1.81-dev libssl-dev ca-certificates
  libsodium-dev libicu-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libqrcodegencpp-dev libarchive-dev libbrotli-dev
  libgtk-4-dev libwebkitgtk-6.0-dev
  libsecret-1-dev libpolkit-gobject-1-dev libpq-dev
  librsvg2-bin icnsutils libglib2.0-dev-bin
  polkitd fonts-noto-cjk fonts-noto-color-emoji
)
# The tests (GoogleTest, a keyring daemon, a private PostgreSQL, Xvfb and screenshots, Chromium
# for the page, QR decoding), the systemd unit's check, and the release script (signatures,
# the Debian package and its metainfo check).
test_packages=(
  libgtest-dev libgmock-dev sqlite3 openssl python3 file jq
  gnome-keyring dbus dbus-x11 postgresql
  xvfb xauth x11-apps x11-utils xdotool imagemagick zbar-tools chromium
  systemd minisign dpkg-dev appstream
)
[ "$with_tests" -eq 1 ] && packages+=("${test_packages[@]}")

# The front end's build tools need Node.js 20.19 or newer within 20, or 22.12 or newer.
node_new_enough() {
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 &&
    node -e 'const [a, b] = process.versions.node.split(".").map(Number);
             process.exit((a === 20 ? b >= 19 : a === 22 ? b >= 12 : a > 22) ? 0 : 1)' 2>/dev/null
}

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_install() {
  [ "$updated" -eq 1 ] || { $sudo_cmd apt-get update -qq; updated=1; }
  $sudo_cmd apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js: the machine's own when it is new enough, else the newest the apt sources offer.
node_new_enough || missing+=(nodejs)
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
# Debian's own Node.js comes without npm; other sources' packages carry it.
command -v npm >/dev/null 2>&1 || apt_install npm
if ! node_new_enough; then
  echo "The front end's build tools need Node.js 20.19 or newer (or 22.12 or newer) with npm; this" >&2
  echo "machine has $(node --version 2>/dev/null || echo none), and its apt sources offer nothing newer (Debian 12" >&2
  echo "ships 18; Debian 13 ships 20.19). Add an apt source that offers one, then run this again." >&2
  exit 1
fi

# Front end packages, from the lock file only.
if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi
