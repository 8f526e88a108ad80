#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test, the archives past
# 4 GiB (label large) included.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup-deps.sh"
# The benchmarks are built, so that they keep compiling, but not run.
bash "$here/scripts/build.sh" -DARCMEND_BUILD_BENCH=ON
cd "$here/build"
ctest --output-on-failure -j"$(nproc)"
