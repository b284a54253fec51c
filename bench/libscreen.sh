#!/usr/bin/env bash
# Library screen over a generated library of 100k photos in the real program: time from calling
# App.Library to the first painted grid beside the call alone, and scroll frame times beside idle
# frames of the same window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release quelma library_gen >/dev/null
data=build/bench-data
mkdir -p "$data"
stamp=$(cat bench/libgen/libgen.cpp app/db/migrations/*.sql | sha256sum | cut -c1-12)
db="$data/library-100000-$stamp.db"
if [ ! -f "$db" ]; then
  rm -f "$data"/library-100000-*.db*
  echo "generating 100000 photos..."
  build/bench/library_gen "$db.tmp" 100000 1
  mv "$db.tmp" "$db"
fi
export QUELMA_E2E_BINARY=${QUELMA_E2E_BINARY:-$PWD/build/quelma}
export NO_AT_BRIDGE=1
exec timeout 900 dbus-run-session -- xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1600x1000x24" \
  node bench/libscreen/measure.mjs "$db" 3
