#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a normal build, once under ASan and UBSan.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$here/scripts/setup.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure -j "$jobs")
"$here/scripts/setup.sh" "$here/build-sanitize" -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF
(cd "$here/build-sanitize" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$jobs")
