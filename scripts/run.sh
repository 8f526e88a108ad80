#!/usr/bin/env bash
# Installs what is needed, builds, and repairs the bundled damaged sample or
# the archives named on the command line; with --window it starts the
# desktop window instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup-deps.sh"
bash "$here/scripts/build.sh"
if [ "${1:-}" = "--window" ]; then
  exec "$here/build/demo/ArcMend_Demo"
fi
if [ $# -eq 0 ]; then
  set -- "$here/samples/damaged.zip"
fi
exec "$here/build/arcmend" "$@"
