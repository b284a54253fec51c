#!/usr/bin/env bash
# Browsing queries on generated libraries of 100k and 1M photos: photo list (date and folder
# order), the five facet statements, and sections by event, each beside the same statements in
# their view-based form run by the sqlite3 command on the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release library_gen library_bench >/dev/null
data=build/bench-data
mkdir -p "$data"
# The generator's source is part of the file's name, so a changed generator makes new files.
stamp=$(cat bench/libgen/libgen.cpp app/db/migrations/*.sql | sha256sum | cut -c1-12)
for size in 100000 1000000; do
  db="$data/library-$size-$stamp.db"
  if [ ! -f "$db" ]; then
    rm -f "$data"/library-$size-*.db*
    echo "generating $size photos..."
    build/bench/library_gen "$db.tmp" "$size" 1
    mv "$db.tmp" "$db"
  fi
  build/bench/library_bench "$db" 3
done
