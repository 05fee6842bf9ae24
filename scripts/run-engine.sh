#!/usr/bin/env bash
# Sets up, builds the engine alone (scripts/test.sh builds the rest) and starts it; every
# argument is passed to the engine.
# Example: scripts/run-engine.sh --workspace . --environment-id env-local
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" --target ostrel-zevirodev "$here/build" >&2
exec "$here/build/ostrel-zevirodev" "$@"
