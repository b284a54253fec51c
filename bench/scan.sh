#!/usr/bin/env bash
# The scanner beside `vipsthumbnail -s 512` on the same 1,000 generated 12-megapixel JPEGs with the
# same number of parallel workers, in the same run: files per second of each, their ratio, and the
# scan's peak memory. The scan does more per file (metadata, quick and content hash, rows written
# in batches) but decodes each file once.
#   bench/scan.sh [FILES] [WORKERS]      (defaults: 1000, $QUELMA_BENCH_WORKERS or 4)
# Set SCAN_BIN to a scan_folder binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-1000}
source bench/lib/workers.sh
workers=$(bench_workers "${2:-}")
bin=${SCAN_BIN:-build/bench/scan_folder}
if [ -z "${SCAN_BIN:-}" ]; then scripts/build release scan_folder >/dev/null; fi

scratch=build/bench-data/scan
# One real photo made camera-like: both runs start from the page cache.
photos=$(bench/lib/camera-jpegs.sh "$scratch" "$files" ../shared/media/exif-samples/jpg/gps/DSCN0010.jpg)

now() { date +%s.%N; }

# Reference: vipsthumbnail, WORKERS processes at once, 25 files per process.
ref_out=$scratch/ref-thumbs
rm -rf "$ref_out" && mkdir -p "$ref_out"
t0=$(now)
find "$photos" -name '*.jpg' -print0 | sort -z |
  xargs -0 -P "$workers" -n 25 vipsthumbnail -s 512 -o "$PWD/$ref_out/%s.jpg"
t1=$(now)
ref_rate=$(echo "$files / ($t1 - $t0)" | bc -l)

# Ours: the real scanner into a fresh data folder.
data=$scratch/data
rm -rf "$data"
out=$("$bin" "$photos" "$data" "$workers" 2>/dev/null)
echo "$out"
scan_rate=$(echo "$out" | sed -n 's/.*files\/s \([0-9.]*\).*/\1/p')
peak=$(echo "$out" | sed -n 's/.*peak MiB \([0-9]*\).*/\1/p')

printf 'files %d  workers %d\n' "$files" "$workers"
printf 'scan             %8.1f files/s  (peak %s MiB)\n' "$scan_rate" "$peak"
printf 'vipsthumbnail    %8.1f files/s\n' "$ref_rate"
printf 'ratio scan/vipsthumbnail  %.2f\n' "$(echo "$scan_rate / $ref_rate" | bc -l)"
rm -rf "$ref_out" "$data"
