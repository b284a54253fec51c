#!/usr/bin/env bash
# The scan with faces beside the same scan without a face engine, in the same run, on the same
# files and cores: files per second and peak memory of each, and their ratio, on two sets of
# camera-like 12-megapixel JPEGs: PEOPLE files with one face each (made from the six sample
# portraits) and CAMERA files with none (made from a landscape; the detector runs and finds
# nothing), each at 4 and 8 workers. The two scans alternate ROUNDS times and the medians are
# compared, so load from elsewhere on the machine falls on both alike; the load is printed. Ends
# with the time 100,000 photos with faces would take on 8 workers at the measured rate. The
# models are the real ones of resources/ (SFace when it is there, else the MobileFaceNet).
#   bench/scanner-media.sh [PEOPLE] [CAMERA] [ROUNDS]     (defaults: 120, 600, 3)
# Set SCAN_FACES_BIN to a scan_faces binary to skip the build (e.g. to measure an older build).
# QUELMA_SHARED_DIR names the shared media folder (default: ../shared).
set -euo pipefail
cd "$(dirname "$0")/.."
people_files=${1:-120}
camera_files=${2:-600}
rounds=${3:-3}
shared=${QUELMA_SHARED_DIR:-../shared}
bin=${SCAN_FACES_BIN:-build/bench/scan_faces}
if [ -z "${SCAN_FACES_BIN:-}" ]; then scripts/build release scan_faces >/dev/null; fi

scripts/fetch-resources.sh --if-missing
resources=$PWD/resources
embedder=sface.onnx
[ -f "$resources/$embedder" ] || embedder=mobilefacenet.onnx
echo "face models: yunet.onnx + $embedder"

scratch=build/bench-data/scanner-media
people=$(bench/lib/camera-jpegs.sh "$scratch/people" "$people_files" "$shared"/media/faces/sample_0*.jpg)
camera=$(bench/lib/camera-jpegs.sh "$scratch/camera" "$camera_files" \
  "$shared"/media/exif-samples/jpg/gps/DSCN0010.jpg)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*$1 \([0-9.]*\).*/\1/p"; }

# One scan into a fresh data folder on the first WORKERS cores; prints "files/s peak_MiB faces".
scan() {
  local folder=$1 resources=$2 workers=$3 pin=() out
  if [ "$workers" -le "$(nproc --all)" ] && command -v taskset >/dev/null; then
    pin=(taskset -c "$(seq -s, 0 $(( workers - 1 )))")
  fi
  rm -rf "$work/data"
  out=$("${pin[@]}" "$bin" "$folder" "$work/data" "$resources" "$workers" 2>/dev/null)
  echo "$(echo "$out" | field 'files\/s') $(echo "$out" | field 'peak MiB') $(echo "$out" | field faces)"
}

printf '%-8s %7s %8s | %16s | %16s | %5s\n' set workers files "with faces" "without faces" ratio
rate8=""
for set in people camera; do
  folder=${!set}
  files=$(find "$folder" -name '*.jpg' | wc -l)
  for workers in 4 8; do
    with=() without=() with_mem=() without_mem=() found=0
    for _ in $(seq 1 "$rounds"); do
      read -r rate mem found < <(scan "$folder" "$resources" "$workers")
      with+=("$rate") with_mem+=("$mem")
      read -r rate mem _ < <(scan "$folder" - "$workers")
      without+=("$rate") without_mem+=("$mem")
    done
    w=$(printf '%s\n' "${with[@]}" | median)
    wo=$(printf '%s\n' "${without[@]}" | median)
    wm=$(printf '%s\n' "${with_mem[@]}" | median)
    wom=$(printf '%s\n' "${without_mem[@]}" | median)
    printf '%-8s %7d %8d | %6.1f/s %5.0f MiB | %6.1f/s %5.0f MiB | %5.2f   (faces found %s)\n' \
      "$set" "$workers" "$files" "$w" "$wm" "$wo" "$wom" "$(echo "$w / $wo" | bc -l)" "$found"
    if [ "$set" = people ] && [ "$workers" = 8 ]; then rate8=$w; fi
  done
done
printf 'rounds %d (medians), cores pinned per worker count, load %s\n' "$rounds" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '100,000 photos with faces on 8 workers: %.0f minutes\n' "$(echo "100000 / $rate8 / 60" | bc -l)"
