#!/usr/bin/env bash
# The page's Library call through App (bindings, query, JSON text) on the generated 100k-photo
# library, beside the bare library query in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release library_gen app_bench >/dev/null
data=build/bench-data
mkdir -p "$data"
# Shares the generated file with the query benchmark (same name rule).
stamp=$(cat bench/libgen/libgen.cpp app/db/migrations/*.sql | sha256sum | cut -c1-12)
size=100000
db="$data/library-$size-$stamp.db"
if [ ! -f "$db" ]; then
  rm -f "$data"/library-$size-*.db*
  echo "generating $size photos..."
  build/bench/library_gen "$db.tmp" "$size" 1
  mv "$db.tmp" "$db"
fi
build/bench/app_bench "$db" 5
