#!/usr/bin/env bash
# The page's Library call through App (bindings, query, JSON text) on the generated 100k-photo
# library, beside the bare library query in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release library_gen app_bench >/dev/null
source bench/lib/generated-library.sh
db=$(generated_library 100000)
build/bench/app_bench "$db" 5
