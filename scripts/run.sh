#!/usr/bin/env bash
# Installs what building and running need, builds the application, puts the polkit policy of
# its vault's unlock action where polkitd reads actions, and starts it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIK_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target morvik
identifier="$(sed -n 's/^MORVIK_IDENTIFIER:[A-Z]*=//p' build/CMakeCache.txt)"
policy="build/generated/$identifier.policy"
actions=/usr/share/polkit-1/actions
if ! cmp -s "$policy" "$actions/$identifier.policy"; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "Installing the vault's polkit policy into $actions"
  $sudo_cmd install -D -m 644 "$policy" "$actions/$identifier.policy"
fi
exec ./build/morvik "$@"
