#!/usr/bin/env bash
# Installs the Debian packages and the front end's npm packages that building and testing need.
# Safe to run again: apt-get skips what is there, npm ci only runs when the lock file changed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libsqlite3-dev sqlite3
  libboost1.81-dev libssl-dev ca-certificates
  libsodium-dev libicu-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libqrcodegencpp-dev libarchive-dev libbrotli-dev ccache
  minisign jq
  libgtk-4-dev libwebkitgtk-6.0-dev
  libsecret-1-dev libpolkit-gobject-1-dev polkitd openssl python3
  libpq-dev postgresql
  gnome-keyring dbus dbus-x11 xvfb x11-apps x11-utils xdotool imagemagick
  zbar-tools librsvg2-bin icnsutils libglib2.0-dev-bin file
  chromium
)
# Node.js with npm: the machine's own when present, else Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front end packages, from the lock file only.
if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi
