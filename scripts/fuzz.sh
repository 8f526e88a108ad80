#!/usr/bin/env bash
# Builds the libFuzzer target with clang, ASan and UBSan into build-fuzz/ (or
# $FUZZ_BUILD_DIR) and fuzzes the repair for a bounded time: $FUZZ_SECONDS
# (default 180) with $FUZZ_JOBS workers (default 2). On a crash or a failed
# check it prints the input that caused it and exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-180}
jobs=${FUZZ_JOBS:-2}

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DARCMEND_BUILD_FUZZ=ON -DARCMEND_BUILD_TESTS=OFF -DARCMEND_BUILD_DEMO=OFF \
  -DARCMEND_WERROR="${ARCMEND_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target repair_fuzzer make_fuzz_seeds

corpus=$build_dir/fuzz-corpus
artifacts=$build_dir/fuzz-artifacts
dict=$(pwd)/fuzz/zip.dict
rm -rf "$artifacts"
mkdir -p "$corpus" "$artifacts"
"$build_dir/fuzz/make_fuzz_seeds" "$corpus"

status=0
(cd "$build_dir" && ./fuzz/repair_fuzzer -fork="$jobs" -max_total_time="$seconds" \
  -dict="$dict" -max_len=4096 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=fuzz-artifacts/ fuzz-corpus) || status=$?

found=0
for input in "$artifacts"/*; do
  [ -e "$input" ] || continue
  found=1
  echo "=== input that failed: $(basename "$input") ($(stat -c %s "$input") bytes), base64:"
  base64 "$input"
  echo "=== hexdump:"
  od -A x -t x1z -v "$input"
  echo "=== rerun:"
  "$build_dir/fuzz/repair_fuzzer" "$input" 2>&1 | tail -n 40 || true
done
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  echo "fuzzing failed (status $status)" >&2
  exit 1
fi
echo "fuzzing found nothing in ${seconds}s"
