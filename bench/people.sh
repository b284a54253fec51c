#!/usr/bin/env bash
# The people engine on synthetic faces: the comparison of every pair of FACES unit faces (512-d
# with MobileFaceNet's threshold, 128-d with SFace's) on the recognition run's workers, beside the
# same similarities by OpenBLAS's cblas_sgemm on as many threads, in the same run. Prints wall and
# CPU seconds, pairs per second and the edges found.
#   bench/people.sh [FACES] [DIM...]      (defaults: 100000 faces, 512 and 128 dimensions)
# Set PEOPLE_BENCH_BIN to a people_bench binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${PEOPLE_BENCH_BIN:-build/bench/people_bench}
if [ -z "${PEOPLE_BENCH_BIN:-}" ]; then scripts/build release people_bench >/dev/null; fi
# One BLAS thread per reference worker; the reference starts its own workers.
OPENBLAS_NUM_THREADS=1 "$bin" "$@"
