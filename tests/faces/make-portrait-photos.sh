#!/usr/bin/env bash
# Makes camera-sized photos of known people from portraits, for tests and benchmarks of face
# recognition on real faces: every portrait appears in several photos, each time moved, scaled,
# mirrored or brightened differently, as the main face or as a smaller second one beside another
# person.
#   tests/faces/make-portrait-photos.sh SOURCE_FOLDER OUT_FOLDER
# SOURCE_FOLDER holds one portrait per person (*.jpg, one face each, the person named after the
# file). OUT_FOLDER gets:
#   PERSON/PERSON-K.jpg  four photos per person (K = 0..3) in which PERSON's face is the largest;
#                        photos 1 to 3 also show one or two other people, smaller
#   truth.tsv            one line per placed portrait: photo path (relative to OUT_FOLDER),
#                        person, and the placed portrait's x, y, width and height in the photo,
#                        separated by tabs. A face found inside a placed rectangle is that person.
# Every photo is a 2800 x 1800 JPEG on a plain background. Needs the vips command.
set -euo pipefail
if [ $# -ne 2 ]; then echo "usage: $0 SOURCE_FOLDER OUT_FOLDER" >&2; exit 2; fi
src=$1 out=$2
mapfile -t portraits < <(find "$src" -maxdepth 1 -name '*.jpg' | sort)
n=${#portraits[@]}
if [ "$n" -lt 2 ]; then echo "$0: need at least two portraits in $src" >&2; exit 1; fi
mkdir -p "$out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Variant V of a portrait: scale (times its width), mirrored or not, and a brightness change
# (gain and offset). 0-3 serve as the main face of photo K = V, 4-5 as the smaller second faces.
scales=(0.9 0.75 0.6 0.5 0.4 0.32)
mirror=(0 1 0 1 0 1)
gains=(1 1 1.25 0.8 1 1.2)
offsets=(0 0 12 0 0 10)

# Makes every variant of portrait P (in the background, one job per portrait) with its side in
# a file beside it.
make_variants() {
  local p=$1 v f
  for v in "${!scales[@]}"; do
    f="$work/p$p-v$v"
    vips resize "${portraits[$p]}" "$f-a.v" "${scales[$v]}"
    if [ "${mirror[$v]}" = 1 ]; then vips flip "$f-a.v" "$f-b.v" horizontal; else mv "$f-a.v" "$f-b.v"; fi
    if [ "${gains[$v]}" != 1 ] || [ "${offsets[$v]}" != 0 ]; then
      vips linear "$f-b.v" "$f.v" "${gains[$v]}" "${offsets[$v]}" --uchar
    else
      mv "$f-b.v" "$f.v"
    fi
    vipsheader -f width "$f.v" > "$f.side"
  done
}

w=2800 h=1800
backgrounds=("96 104 112" "150 140 120" "60 70 64" "200 198 190")
make_background() {
  vips black "$work/black$1.v" "$w" "$h" --bands 3
  vips linear "$work/black$1.v" "$work/bg$1.v" "1 1 1" "${backgrounds[$1]}" --uchar
}

# The four photos of portrait P, and their lines of truth.tsv in a file of their own.
make_photos() {
  local p=$1 person k item q v x y f name files xs ys modes
  person=$(basename "${portraits[$p]}" .jpg)
  mkdir -p "$out/$person"
  : > "$work/truth$p.tsv"
  for k in 0 1 2 3; do
    # Main face, then the others: (portrait, variant, x, y); the main one moves from photo to photo.
    case $k in
      0) placed=("$p 0 940 420") ;;
      1) placed=("$p 1 120 260" "$(( (p + 1) % n )) 4 1500 700") ;;
      2) placed=("$p 2 1900 880" "$(( (p + 2) % n )) 5 300 300" "$(( (p + 3) % n )) 4 1000 1100") ;;
      3) placed=("$p 3 1150 120" "$(( (p + 4) % n )) 4 200 1180") ;;
    esac
    files=("$work/bg$k.v") xs=() ys=() modes=()
    name="$person/$person-$k.jpg"
    for item in "${placed[@]}"; do
      read -r q v x y <<<"$item"
      f="$work/p$q-v$v"
      files+=("$f.v") xs+=("$x") ys+=("$y") modes+=(2)
      printf '%s\t%s\t%d\t%d\t%d\t%d\n' "$name" "$(basename "${portraits[$q]}" .jpg)" \
        "$x" "$y" "$(cat "$f.side")" "$(cat "$f.side")" >> "$work/truth$p.tsv"
    done
    vips composite "${files[*]}" "$out/$name[Q=90]" "${modes[*]}" --x "${xs[*]}" --y "${ys[*]}"
  done
}

# Each step's jobs run side by side; a failed job fails the whole run.
run_all() {  # function, count
  local pids=() i
  for ((i = 0; i < $2; i++)); do "$1" "$i" & pids+=($!); done
  for i in "${pids[@]}"; do wait "$i"; done
}
run_all make_variants "$n"
run_all make_background 4
run_all make_photos "$n"
for ((p = 0; p < n; p++)); do cat "$work/truth$p.tsv"; done > "$out/truth.tsv"
