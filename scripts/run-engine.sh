#!/usr/bin/env bash
# Sets up, builds and starts the engine; every argument is passed to the engine.
# Example: scripts/run-engine.sh --workspace . --environment-id env-local
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build" >&2
exec "$here/build/ostrel-zevirodev" "$@"
