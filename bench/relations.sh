#!/usr/bin/env bash
# Relations screen over 500 named people and 5,000 pairs in the real program: first paint and
# time to a settled layout beside App.CoOccurrence alone and the layout alone in a bare worker,
# and the page's frame times while the layout runs beside idle frames.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release quelma >/dev/null
export QUELMA_E2E_BINARY=${QUELMA_E2E_BINARY:-$PWD/build/quelma}
export NO_AT_BRIDGE=1
exec timeout 900 dbus-run-session -- xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1600x1000x24" \
  node bench/relations/measure.mjs 3
