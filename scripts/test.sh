#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the C++ tests (plain and
# under AddressSanitizer + UndefinedBehaviorSanitizer) and the front end's tests.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh --test

jobs="$(nproc)"
# A sanitizer build of the network code takes up to about 3 GiB per compiler: no more compilers
# than memory allows.
mem_jobs=$(( $(awk '/MemTotal/ {print $2}' /proc/meminfo) / (3 * 1024 * 1024) ))
build_jobs=$(( mem_jobs < jobs ? mem_jobs : jobs ))
[ "$build_jobs" -ge 1 ] || build_jobs=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIK_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$build_jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVIK_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$build_jobs"

status=0
echo "== C++ tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || status=1
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 || status=1

if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  echo "== front end tests"
  (cd ui && PATH="$here/build/node/bin:$PATH" MORVIK_BUILD_DIR="$here/build" npm test) || status=1
fi
exit $status
