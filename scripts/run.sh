#!/usr/bin/env bash
# Installs what is needed, builds, and repairs the bundled damaged sample or
# the archives named on the command line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup-deps.sh"
bash "$here/scripts/build.sh"
if [ $# -eq 0 ]; then
  set -- "$here/samples/damaged.zip"
fi
exec "$here/build/arcmend" "$@"
