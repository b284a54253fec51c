#!/usr/bin/env bash
# The scanner beside two references on the same 1,000 generated 12-megapixel JPEGs with the same
# number of parallel workers, in the same run: `vipsthumbnail -s 512` (a thumbnailer) and
# `djpeg -scale 1/4` (JPEG decoding alone at the scale the scan decodes at, the floor for any
# scan). Prints files per second of each, the ratios, and the scan's peak memory. The scan does
# more per file (metadata, quick and content hash, rows written in batches) but decodes each file
# once. The three run in turn ROUNDS times; the medians are compared, so a burst of load from
# elsewhere on the machine does not fall on one contender only.
#   bench/scan.sh [FILES] [WORKERS] [ROUNDS]      (defaults: 1000, $QUELMA_BENCH_WORKERS or 4, 3)
# Set SCAN_BIN to a scan_folder binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-1000}
source bench/lib/workers.sh
workers=$(bench_workers "${2:-}")
rounds=${3:-3}
bin=${SCAN_BIN:-build/bench/scan_folder}
if [ -z "${SCAN_BIN:-}" ]; then scripts/build release scan_folder >/dev/null; fi

scratch=build/bench-data/scan
# One real photo made camera-like: every run starts from the page cache.
photos=$(bench/lib/camera-jpegs.sh "$scratch" "$files" ../shared/media/exif-samples/jpg/gps/DSCN0010.jpg)

# Every contender runs on the same WORKERS cores (the first ones), so none gets more of a busy
# machine by starting more threads than the others.
pin=()
if [ "$workers" -le "$(nproc --all)" ] && command -v taskset >/dev/null; then
  pin=(taskset -c "$(seq -s, 0 $(( workers - 1 )))")
fi

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# vipsthumbnail: WORKERS processes at once, 25 files per process.
ref_out=$scratch/ref-thumbs
vipsthumbnail_rate() {
  rm -rf "$ref_out" && mkdir -p "$ref_out"
  local t0 t1
  t0=$(now)
  find "$photos" -name '*.jpg' -print0 | sort -z |
    "${pin[@]}" xargs -0 -P "$workers" -n 25 vipsthumbnail -s 512 -o "$PWD/$ref_out/%s.jpg"
  t1=$(now)
  echo "$files / ($t1 - $t0)" | bc -l
}
# djpeg: WORKERS shells at once, each decoding 25 files in turn at a quarter of their size.
djpeg_rate() {
  local t0 t1
  t0=$(now)
  find "$photos" -name '*.jpg' -print0 | sort -z |
    "${pin[@]}" xargs -0 -P "$workers" -n 25 sh -c 'for f; do djpeg -scale 1/4 -outfile /dev/null "$f"; done' _
  t1=$(now)
  echo "$files / ($t1 - $t0)" | bc -l
}
# Ours: the real scanner into a fresh data folder.
data=$scratch/data
scan_out=$scratch/scan-out
: > "$scan_out"
scan_rate() {
  rm -rf "$data"
  local out
  out=$("${pin[@]}" "$bin" "$photos" "$data" "$workers" 2>/dev/null)
  echo "$out" >> "$scan_out"
  echo "$out" | sed -n 's/.*files\/s \([0-9.]*\).*/\1/p'
}

scans=() thumbs=() djpegs=()
for _ in $(seq 1 "$rounds"); do
  scans+=("$(scan_rate)")
  thumbs+=("$(vipsthumbnail_rate)")
  djpegs+=("$(djpeg_rate)")
done
cat "$scan_out"
scan=$(printf '%s\n' "${scans[@]}" | median)
thumb=$(printf '%s\n' "${thumbs[@]}" | median)
floor=$(printf '%s\n' "${djpegs[@]}" | median)
peak=$(sed -n 's/.*peak MiB \([0-9]*\).*/\1/p' "$scan_out" | sort -n | tail -n 1)

printf 'files %d  workers %d  cores %s  rounds %d (medians)  load %s\n' "$files" "$workers" \
  "${pin[2]:-any}" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'scan               %8.1f files/s  (peak %s MiB)\n' "$scan" "$peak"
printf 'vipsthumbnail -s 512  %5.1f files/s\n' "$thumb"
printf 'djpeg -scale 1/4   %8.1f files/s\n' "$floor"
printf 'ratio scan/vipsthumbnail  %.2f\n' "$(echo "$scan / $thumb" | bc -l)"
printf 'ratio scan/djpeg          %.2f\n' "$(echo "$scan / $floor" | bc -l)"
rm -rf "$ref_out" "$data" "$scan_out"
