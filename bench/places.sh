#!/usr/bin/env bash
# Places: App.PlanMaps for 100,000 located photos spread over the world (beside the located-photos
# query alone), then the places screen's first paint with those points in the real program
# (beside the App.MapPhotos call alone).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release quelma places_bench >/dev/null
data=build/bench-data
mkdir -p "$data"
db="$data/places-100000.db"
build/bench/places_bench "$db" 3
export QUELMA_E2E_BINARY=${QUELMA_E2E_BINARY:-$PWD/build/quelma}
export NO_AT_BRIDGE=1
timeout 900 dbus-run-session -- xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1600x1000x24" \
  node bench/places/measure.mjs "$db" 3
rm -f "$db"
