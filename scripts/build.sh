#!/usr/bin/env bash
# Configures and builds ArcMend into build/ (or $BUILD_DIR) with any extra
# CMake options given. ARCMEND_WERROR=ON (as .ci/run sets it) makes compiler
# warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DARCMEND_WERROR="${ARCMEND_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
