#!/usr/bin/env bash
# Installs what the engine needs on Debian 12 (when missing), then configures and builds it.
# Usage: scripts/setup.sh [--target NAME] [build-dir] [extra cmake args...]
# With --target only that target is built; without it, every target (tests and benchmarks too).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
targets=()
if [ "${1:-}" = "--target" ]; then
  targets=(--target "$2")
  shift 2
fi
packages=(build-essential cmake ninja-build git sqlite3 pkg-config
          libgit2-dev libsqlite3-dev nlohmann-json3-dev uuid-dev libfmt-dev zlib1g-dev
          libarchive-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
build=${1:-$here/build}
shift || true
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
