#!/usr/bin/env bash
# Map download from the loopback test server: a plan of 10,000 generated tiles stored in a fresh
# maps.db, beside curl's command-line tool fetching the same byte ranges in sequence.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release maps_bench >/dev/null
scratch=build/bench-data/maps
mkdir -p "$scratch"
build/bench/maps_bench "$scratch" "${1:-3}"
rm -rf "$scratch"
