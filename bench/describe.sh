#!/usr/bin/env bash
# The describe pass (probe, one 96-pixel decode, content kind, visual hash, batched writes) beside
# `vipsthumbnail -s 96` on the same camera-like 12-megapixel JPEGs with the same number of
# parallel workers, from the page cache, in the same run.
#   bench/describe.sh [FILES] [WORKERS]      (defaults: 120, half the logical CPUs)
# Set DESCRIBE_BENCH_BIN to a describe_pass binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-120}
workers=${2:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
bin=${DESCRIBE_BENCH_BIN:-build/bench/describe_pass}
if [ -z "${DESCRIBE_BENCH_BIN:-}" ]; then scripts/build release describe_pass >/dev/null; fi

scratch=build/bench-data/describe
photos=$scratch/photos-$files
mkdir -p "$scratch"
# Camera-like pictures: the portrait samples stretched to 4000x3000 with sensor-like noise, then
# copies that differ by a comment segment so that every file has its own bytes.
for face in ../shared/media/faces/sample_0*.jpg; do
  base=$scratch/base-$(basename "$face")
  [ -f "$base" ] && continue
  vips resize "$face" "$scratch/big.v" 3.90625 --vscale 2.9296875
  vips gaussnoise "$scratch/noise.v" 4000 3000 --sigma 6 --mean 0
  vips add "$scratch/big.v" "$scratch/noise.v" "$scratch/sum.v"
  vips cast "$scratch/sum.v" "$base[Q=92]" uchar
  rm -f "$scratch"/*.v
done
bases=("$scratch"/base-*.jpg)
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
