#!/usr/bin/env bash
# Cold start of the real program to the first painted library grid, with the generated library of
# 100,000 photos beside an empty library (the reference: everything start-up costs apart from the
# library), in the same run, the two started in turn ROUNDS times under one virtual display. Each
# start gets a fresh data folder and fresh cache and configuration folders (only the graphics
# driver's shader cache is kept, as on a person's machine after the first start); the time is taken
# from launching the program to its "start: library painted" log line, which the page asks for
# when it has painted the grid for the first time.
#   bench/startup.sh [ROUNDS]      (default 3)
# Set QUELMA_BIN to a program to skip its build.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
program=${QUELMA_BIN:-$PWD/build/quelma}
if [ -z "${QUELMA_BIN:-}" ]; then scripts/build release quelma >/dev/null; fi
scripts/build release library_gen >/dev/null
source bench/lib/generated-library.sh
db=$(generated_library 100000)
export NO_AT_BRIDGE=1
exec timeout 1800 dbus-run-session -- xvfb-run -a -n $((100 + RANDOM % 800)) \
  -s "-screen 0 1600x1000x24" bench/lib/cold-start.sh "$program" "$PWD/$db" "$rounds"
