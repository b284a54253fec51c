#!/usr/bin/env bash
# A scan with faces beside the same scan without a face engine and beside `vipsthumbnail -s 512`,
# in the same run, on camera-sized pictures of people: FILES 12-megapixel JPEGs made from the six
# sample portraits (each with its own comment, so every file has its own content). Prints files
# per second of each and the ratios. The models are the real ones of resources/: the detector and
# the embedder the program would use (SFace when it is there, else the MobileFaceNet).
#   bench/scanner-media.sh [FILES] [WORKERS]      (defaults: 120, $QUELMA_BENCH_WORKERS or 4)
# Set SCAN_FACES_BIN to a scan_faces binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-120}
source bench/lib/workers.sh
workers=$(bench_workers "${2:-}")
bin=${SCAN_FACES_BIN:-build/bench/scan_faces}
if [ -z "${SCAN_FACES_BIN:-}" ]; then scripts/build release scan_faces >/dev/null; fi

scripts/fetch-resources.sh --if-missing
resources=$PWD/resources
embedder=sface.onnx
[ -f "$resources/$embedder" ] || embedder=mobilefacenet.onnx
echo "face models: yunet.onnx + $embedder"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/base" "$work/photos"
bases=()
for p in ../shared/media/faces/*.jpg; do
  b="$work/base/$(basename "$p")"
  vips resize "$p" "$b[Q=92]" 3.9 --vscale 2.93
  bases+=("$b")
done
for i in $(seq 1 "$files"); do
  b=${bases[$(( (i - 1) % ${#bases[@]} ))]}
  { head -c 2 "$b"; printf '\xff\xfe\x00\x08%06d' "$i"; tail -c +3 "$b"; } \
    > "$work/photos/$(printf '%06d' "$i").jpg"
done
cat "$work"/photos/*.jpg > /dev/null

now() { date +%s.%N; }
mkdir -p "$work/ref"
t0=$(now)
find "$work/photos" -name '*.jpg' -print0 | sort -z |
  xargs -0 -P "$workers" -n 10 vipsthumbnail -s 512 -o "$work/ref/%s.jpg"
t1=$(now)
ref_rate=$(echo "$files / ($t1 - $t0)" | bc -l)

plain=$("$bin" "$work/photos" "$work/data-plain" - "$workers" 2>/dev/null)
faces=$("$bin" "$work/photos" "$work/data-faces" "$resources" "$workers" 2>/dev/null)
echo "without faces: $plain"
echo "with faces:    $faces"
rate() { echo "$1" | sed -n 's/.*files\/s \([0-9.]*\).*/\1/p'; }
plain_rate=$(rate "$plain")
faces_rate=$(rate "$faces")
printf 'files %d  workers %d\n' "$files" "$workers"
printf 'scan with faces      %8.1f files/s\n' "$faces_rate"
printf 'scan without faces   %8.1f files/s\n' "$plain_rate"
printf 'vipsthumbnail        %8.1f files/s\n' "$ref_rate"
printf 'ratio with faces/vipsthumbnail  %.2f   with/without faces  %.2f\n' \
  "$(echo "$faces_rate / $ref_rate" | bc -l)" "$(echo "$faces_rate / $plain_rate" | bc -l)"
