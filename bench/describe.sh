#!/usr/bin/env bash
# The describe pass (probe, one 96-pixel decode, content kind, visual hash, batched writes) beside
# `vipsthumbnail -s 96` on the same camera-like 12-megapixel JPEGs with the same number of
# parallel workers, from the page cache, in the same run.
#   bench/describe.sh [FILES] [WORKERS]      (defaults: 120, $QUELMA_BENCH_WORKERS or 4)
# Set DESCRIBE_BENCH_BIN to a describe_pass binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-120}
source bench/lib/workers.sh
workers=$(bench_workers "${2:-}")
bin=${DESCRIBE_BENCH_BIN:-build/bench/describe_pass}
if [ -z "${DESCRIBE_BENCH_BIN:-}" ]; then scripts/build release describe_pass >/dev/null; fi

scratch=build/bench-data/describe
photos=$(bench/lib/camera-jpegs.sh "$scratch" "$files")

printf 'files %d  workers %d\n' "$files" "$workers"
"$bin" "$scratch/library.db" "$workers" "$photos"/*.jpg
out=$scratch/ref-thumbs
rm -rf "$out" && mkdir -p "$out"
t0=$(date +%s.%N)
find "$photos" -name '*.jpg' -print0 | xargs -0 -P "$workers" -n 10 \
  vipsthumbnail -s 96 -o "$PWD/$out/%s.jpg"
t1=$(date +%s.%N)
awk -v n="$files" -v s="$t0" -v e="$t1" \
  'BEGIN { printf "reference (vipsthumbnail -s 96): %d files in %.3f s = %.1f files/s\n", n, e - s, n / (e - s) }'
