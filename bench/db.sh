#!/usr/bin/env bash
# The library database handle beside the sqlite3 command on an identical library in the same run:
# 100,000 photo inserts in transactions of 200, then 8 parallel readers (lookups by id, and the
# whole visible photo list).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release db_bench >/dev/null
scratch=build/bench-data/db
mkdir -p "$scratch"
build/bench/db_bench "$scratch" "${1:-100000}"
rm -f "$scratch"/*.db "$scratch"/*.db-wal "$scratch"/*.db-shm "$scratch"/*.sql
