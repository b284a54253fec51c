#!/usr/bin/env bash
# bench/lib/camera-jpegs.sh SCRATCH FILES [SOURCE...]: makes FILES camera-like 12-megapixel JPEGs in
# SCRATCH/photos-FILES (once; later calls reuse them) and prints that folder.
# Each source picture (default: the portrait samples) is stretched to 4000x3000 with sensor-like
# noise, so it compresses and decodes like a camera file; the copies differ by a comment segment,
# so every file has its own bytes. The files are read once, so a benchmark starts from the page cache.
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$1
files=$2
shift 2
sources=("$@")
[ ${#sources[@]} -gt 0 ] || sources=(../shared/media/faces/sample_0*.jpg)
photos=$scratch/photos-$files
mkdir -p "$scratch"

bases=()
for source in "${sources[@]}"; do
  base=$scratch/base-$(basename "$source")
  bases+=("$base")
  [ -f "$base" ] && continue
  width=$(vipsheader -f width "$source")
  height=$(vipsheader -f height "$source")
  vips resize "$source" "$scratch/big.v" "$(awk "BEGIN { print 4000 / $width }")" \
    --vscale "$(awk "BEGIN { print 3000 / $height }")" >&2
  vips gaussnoise "$scratch/noise.v" 4000 3000 --sigma 6 --mean 0 >&2
  vips add "$scratch/big.v" "$scratch/noise.v" "$scratch/sum.v" >&2
  vips cast "$scratch/sum.v" "$base[Q=92]" uchar >&2
  rm -f "$scratch"/*.v
done
if [ "$(find "$photos" -name '*.jpg' 2>/dev/null | wc -l)" -ne "$files" ]; then
  rm -rf "$photos"
  mkdir -p "$photos"
  for i in $(seq 1 "$files"); do
    base=${bases[$(( i % ${#bases[@]} ))]}
    { head -c 2 "$base"; printf '\xff\xfe\x00\x08%06d' "$i"; tail -c +3 "$base"; } \
      > "$photos/$(printf '%06d' "$i").jpg"
  done
fi
cat "$photos"/*.jpg > /dev/null
echo "$photos"
