#!/usr/bin/env bash
# Browsing queries on generated libraries of 100k and 1M photos: photo list (date and folder
# order), the five facet statements, and sections by event, each beside the same statements in
# their view-based form run by the sqlite3 command on the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release library_gen library_bench >/dev/null
source bench/lib/generated-library.sh
for size in 100000 1000000; do
  db=$(generated_library "$size")
  build/bench/library_bench "$db" 3
done
