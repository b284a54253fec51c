#!/usr/bin/env bash
# Image access beside `vipsthumbnail -s 512` on the same generated 12-megapixel JPEGs with the same
# number of parallel workers, in the same run: files per second for what a scan asks of every photo
# (Probe + Thumbnail 512 + Decode 96; and with the face decode, + Decode 1600), and the peak memory
# each worker adds.
#   bench/imageio.sh [FILES] [WORKERS]      (defaults: 240, $QUELMA_BENCH_WORKERS or 4)
# Set IMAGEIO_BENCH_BIN to an imageio_bench binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-240}
source bench/lib/workers.sh
workers=$(bench_workers "${2:-}")
bin=${IMAGEIO_BENCH_BIN:-build/bench/imageio_bench}
if [ -z "${IMAGEIO_BENCH_BIN:-}" ]; then scripts/build release imageio_bench >/dev/null; fi

scratch=build/bench-data/imageio
photos=$(bench/lib/camera-jpegs.sh "$scratch" "$files")

now() { date +%s.%N; }

# Reference: vipsthumbnail, WORKERS processes at once, 10 files per process; its peak memory is
# the largest resident size of one process. Ours runs WORKERS threads in one process, as a scan
# does; its figure is the peak resident memory the workers added, divided by their number.
ref_out=$scratch/ref-thumbs
rm -rf "$ref_out" && mkdir -p "$ref_out"
peaks=$scratch/ref-peaks
rm -f "$peaks"
t0=$(now)
find "$photos" -name '*.jpg' -print0 | sort -z |
  xargs -0 -P "$workers" -n 10 /usr/bin/time -a -o "$peaks" -f '%M' \
    vipsthumbnail -s 512 -o "$PWD/$ref_out/%s.jpg"
t1=$(now)
ref_rate=$(echo "$files / ($t1 - $t0)" | bc -l)
ref_peak=$(sort -n "$peaks" | tail -n 1)

run() {
  local out_dir=$scratch/ours-$1
  rm -rf "$out_dir" && mkdir -p "$out_dir"
  "$bin" "$1" "$workers" "$out_dir" "$photos"/*.jpg
}
small=$(run small)
faces=$(run faces)
separate=$(run separate)
rate() { echo "$1" | sed -n 's/.*files\/s \([0-9.]*\).*/\1/p'; }
mib() { echo "$1" | sed -n 's/.*per-worker-MiB \([0-9]*\).*/\1/p'; }

printf 'files %d  workers %d\n' "$files" "$workers"
printf 'vipsthumbnail -s 512                          %7.1f files/s  peak %4d MiB per worker (whole process)\n' \
  "$ref_rate" "$(( ref_peak / 1024 ))"
printf 'Probe+Thumbnail(512)+Decode(96)               %7.1f files/s  peak %4s MiB per worker  ratio %.2f\n' \
  "$(rate "$small")" "$(mib "$small")" "$(echo "$(rate "$small") / $ref_rate" | bc -l)"
printf 'Probe+Thumbnail(512)+Decode(1600)+Decode(96)  %7.1f files/s  peak %4s MiB per worker  ratio %.2f\n' \
  "$(rate "$faces")" "$(mib "$faces")" "$(echo "$(rate "$faces") / $ref_rate" | bc -l)"
printf '  (the first line as separate calls, decoding twice: %.1f files/s)\n' "$(rate "$separate")"
