#!/usr/bin/env bash
# How well the face models tell people apart: people_quality on labelled photos, by default photos
# made from the six sample portraits (tests/faces/make-portrait-photos.sh: four per person, moved,
# scaled, mirrored, brightened, some with other people beside), else on FOLDER (one folder of
# photos per person). Prints same-person and different-people similarity statistics and the true
# and false accepts at the thresholds people grouping uses for the embedder in resources/.
#   bench/people-quality.sh [FOLDER]
# There is no reference tool for this figure: it is read against the thresholds it prints.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release people_quality >/dev/null
scripts/fetch-resources.sh --if-missing
folder=${1:-}
if [ -z "$folder" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  tests/faces/make-portrait-photos.sh ../shared/media/faces "$work/photos"
  folder=$work/photos
fi
QUELMA_FACES_CPU=1 build/bench/people_quality "$folder" "$PWD/resources"
