#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a normal build, once under ASan and UBSan.
# The sanitizer build compiles while the normal build's tests run: those tests spend much of
# their time waiting on the engines and shells they start, which leaves cores idle. The build
# runs at a lower priority so the tests still get the processor first, and its output is shown
# whole once it is done. The script fails if either build or either test run fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$here/scripts/setup.sh" "$here/build"

sanitize_log=$(mktemp)
setsid -w nice -n 10 "$here/scripts/setup.sh" "$here/build-sanitize" -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF \
  >"$sanitize_log" 2>&1 &
sanitize_build=$!
# The build has a process group of its own (setsid), so a script stopped early ends all of it.
trap 'kill -- -"$sanitize_build" 2>/dev/null || true; rm -f "$sanitize_log"' EXIT

release_tests=0
(cd "$here/build" && ctest --output-on-failure -j "$jobs") || release_tests=$?
sanitize_built=0
wait "$sanitize_build" || sanitize_built=$?
echo "---- sanitizer build (ran during the tests above) ----"
cat "$sanitize_log"
if [ "$release_tests" -ne 0 ]; then
  echo "The tests of the normal build failed." >&2
  exit "$release_tests"
fi
if [ "$sanitize_built" -ne 0 ]; then
  echo "The sanitizer build failed." >&2
  exit "$sanitize_built"
fi

(cd "$here/build-sanitize" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$jobs")
