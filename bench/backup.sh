#!/usr/bin/env bash
# The backup of a 100,000-photo library (database and thumbnails) beside zip -0 -r -q on the same
# files, and the restore preview's checks beside unzip -t on the same archive, in one run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release backup_bench >/dev/null
build/bench/backup_bench build/bench-data/backup "${1:-100000}"
