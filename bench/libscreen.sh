#!/usr/bin/env bash
# Library screen over a generated library of 100k photos in the real program: time from calling
# App.Library to the first painted grid beside the call alone, and scroll frame times beside idle
# frames of the same window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release quelma library_gen >/dev/null
source bench/lib/generated-library.sh
db=$(generated_library 100000)
export QUELMA_E2E_BINARY=${QUELMA_E2E_BINARY:-$PWD/build/quelma}
export NO_AT_BRIDGE=1
exec timeout 900 dbus-run-session -- xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1600x1000x24" \
  node bench/libscreen/measure.mjs "$db" 3
