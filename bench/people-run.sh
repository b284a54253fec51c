#!/usr/bin/env bash
# Recognition runs over synthetic libraries of 512- and 128-value embeddings in a real library
# file, on half the machine's threads (8 threads: 4 workers), beside a plain one-thread loop.
#   bench/people-run.sh [FACES]      (default 100000)
# Set PEOPLE_RUN_BIN to a people_run binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
faces=${1:-100000}
bin=${PEOPLE_RUN_BIN:-build/bench/people_run}
if [ -z "${PEOPLE_RUN_BIN:-}" ]; then scripts/build release people_run >/dev/null; fi
scratch=build/bench-data/people
mkdir -p "$scratch"
for dim in 512 128; do
  echo "-- $faces faces, $dim values"
  taskset -c 0-7 "$bin" "$scratch/library-$dim.db" "$faces" "$dim"
done
