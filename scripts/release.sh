#!/usr/bin/env bash
# Builds a release, installs it into a staging folder, packs it as
# morvik-<version>-linux-x86_64.tar.gz, signs the archive with minisign and writes the release
# document latest.json that the updater reads; then builds the Debian packages morvik (the
# desktop application) and morvik-sync-server (the server with its systemd unit).
#
#   scripts/release.sh --secret-key FILE [--out DIR] [--base-url URL] [--notes TEXT]
#                      [--build-dir DIR] [--no-build] [-- CMAKE_ARGS...]
#
# --secret-key  the minisign secret key (minisign asks for its password when it has one, once to
#               read the public half that the build trusts, once to sign); README.md says how
#               to make the pair
# --out         where the archive, its .minisig, latest.json and the .deb files go (default: dist/)
# --base-url    the address the archive will be served from (default: the folder of the
#               configured release endpoint); https, or http to this machine for tests
# --notes       the release notes (default: "Morvik <version>")
# --build-dir   the build folder (default: build-release); CMAKE_ARGS go to its configuration
# --no-build    pack what the build folder holds without building it again
# --no-debs     the archive and its release document only, no Debian packages
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() { echo "release.sh: $*" >&2; exit 1; }

secret_key="" out="$here/dist" base_url="" notes="" build_dir="$here/build-release" build=1 make_debs=1
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --secret-key) [ $# -ge 2 ] || die "--secret-key needs a file"; secret_key="$2"; shift 2 ;;
    --out) [ $# -ge 2 ] || die "--out needs a folder"; out="$2"; shift 2 ;;
    --base-url) [ $# -ge 2 ] || die "--base-url needs an address"; base_url="$2"; shift 2 ;;
    --notes) [ $# -ge 2 ] || die "--notes needs a text"; notes="$2"; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || die "--build-dir needs a folder"; build_dir="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --no-debs) make_debs=0; shift ;;
    --) shift; cmake_args=("$@"); break ;;
    *) die "unknown option $1 (see the comment at the top of this script)" ;;
  esac
done
[ -n "$secret_key" ] || die "--secret-key is required"
[ -f "$secret_key" ] || die "no secret key at $secret_key"
for tool in cmake cpack minisign jq tar gzip base64 dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (bash scripts/install-deps.sh --test installs it)"
done

# The release's updater trusts the public half of the key that signs it.
keys="$(mktemp -d)"
trap 'rm -rf "$keys"' EXIT
minisign -R -s "$secret_key" -p "$keys/release.pub" >/dev/null ||
  die "minisign could not read the public key from $secret_key"
pubkey="$(base64 -w 0 "$keys/release.pub")"
key_line() { base64 -d 2>/dev/null <<<"$1" | sed -n 2p; }

if [ "$build" -eq 1 ]; then
  # A release without its front end would open a window that says so: refused before building.
  [ -d "$here/ui/node_modules" ] ||
    die "the front end's packages are missing (no ui/node_modules): run scripts/install-deps.sh, or npm ci in ui/, first"
  cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVIK_BUILD_TESTS=OFF \
    -DMORVIK_UPDATER_PUBKEY="$pubkey" ${cmake_args[@]+"${cmake_args[@]}"} >/dev/null
  cmake --build "$build_dir" -j 6
fi
build_dir="$(cd "$build_dir" 2>/dev/null && pwd)" || die "no build folder"
cache="$build_dir/CMakeCache.txt"
[ -f "$cache" ] || die "$build_dir is not a configured build folder"
setting() { sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1; }
[ "$(setting MORVIK_UI_BUILT)" = ON ] ||
  die "the build in $build_dir has no front end (it needs node, npm and ui/node_modules: run scripts/install-deps.sh)"
trusted="$(setting MORVIK_UPDATER_PUBKEY)"
if [ -n "$trusted" ] && [ "$(key_line "$trusted")" != "$(key_line "$pubkey")" ]; then
  die "the build in $build_dir trusts another update key than the public half of $secret_key: build it again without --no-build"
fi
[ -n "$trusted" ] || echo "release.sh: warning: the build in $build_dir trusts no update key, so it cannot update itself" >&2
version="$(setting MORVIK_VERSION)"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]] || die "the build's version \"$version\" is not a version number"
if [ -z "$base_url" ]; then
  endpoint="$(setting MORVIK_UPDATER_ENDPOINT)"
  base_url="${endpoint%/*}"
fi
base_url="${base_url%/}"
case "$base_url" in
  https://?*) ;;
  http://127.0.0.1[:/]*|http://127.0.0.1|http://localhost[:/]*|http://localhost|http://\[::1\]*) ;;
  *) die "the archive's address must be https (or http to this machine): $base_url" ;;
esac
[ -n "$notes" ] || notes="Morvik $version"

staging="$(mktemp -d)"
trap 'rm -rf "$staging" "$keys"' EXIT
cmake --install "$build_dir" --prefix "$staging/root" --strip >/dev/null
[ -x "$staging/root/bin/morvik" ] || die "the install holds no bin/morvik"
policy="$(find "$staging/root/share/polkit-1/actions" -name '*.policy' 2>/dev/null | head -n 1)"
[ -n "$policy" ] || die "the install holds no polkit policy for the vault"
# The systemd unit names the server where the install put it, a staging folder here: it belongs
# to the server's Debian package only.
rm -rf "$staging/root/lib/systemd"
rmdir "$staging/root/lib" 2>/dev/null || true

mkdir -p "$out"
name="morvik-$version-linux-x86_64.tar.gz"
archive="$out/$name"
# Owner-neutral, sorted, dated entries: the same build gives the same archive.
entries=()
while IFS= read -r -d '' entry; do entries+=("${entry#./}"); done < <(cd "$staging/root" && find . -mindepth 1 -maxdepth 1 -print0 | sort -z)
tar -C "$staging/root" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" \
  -cf - -- "${entries[@]}" | gzip -n -9 > "$archive.tmp"
mv "$archive.tmp" "$archive"

# The trusted comment is signed too: it binds the archive to its version.
rm -f "$archive.minisig"
minisign -S -s "$secret_key" -m "$archive" -x "$archive.minisig" \
  -t "timestamp:$(date +%s)	file:$name	version:$version" >/dev/null

jq -n --arg version "$version" --arg notes "$notes" --arg date "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  --arg signature "$(base64 -w 0 "$archive.minisig")" --arg url "$base_url/$name" \
  '{version: $version, notes: $notes, pub_date: $date,
    platforms: {"linux-x86_64": {signature: $signature, url: $url}}}' > "$out/latest.json.tmp"
mv "$out/latest.json.tmp" "$out/latest.json"
echo "$archive"
echo "$out/latest.json"
[ "$make_debs" -eq 1 ] || exit 0
# The Debian packages, installed under /usr (dpkg-shlibdeps adds the libraries' packages).
(cd "$staging" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$staging/deb" >"$staging/cpack.log" 2>&1) ||
  die "cpack could not build the Debian packages: $(tail -n 20 "$staging/cpack.log")"
debs=()
for deb in "$staging"/deb/*.deb; do
  [ -f "$deb" ] || continue
  cp "$deb" "$out/"
  debs+=("$out/$(basename "$deb")")
done
[ ${#debs[@]} -eq 2 ] || die "expected two Debian packages, cpack made ${#debs[@]}"
printf '%s\n' "${debs[@]}"
