#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UBSan into build-asan/ (or
# $SANITIZE_BUILD_DIR) and runs every test, the window's included, except
# those labelled large: their multi-GB archives test sizes, not memory
# safety, and the fixtures cover the same code on small data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
build_dir=${SANITIZE_BUILD_DIR:-build-asan}
BUILD_DIR=$build_dir bash scripts/build.sh -DARCMEND_SANITIZE=ON
cd "$build_dir"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --output-on-failure -j"$(nproc)" -LE large
