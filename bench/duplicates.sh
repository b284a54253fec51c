#!/usr/bin/env bash
# The duplicate check (SHA-256 of every candidate in reads of 256 KiB, plus its database work)
# beside `sha256sum` of the same files, both on one thread and from the page cache, in the same run.
#   bench/duplicates.sh [FILES] [MB_PER_FILE]      (defaults: 120 files of 4 MB, half of them copies)
# Set DUPLICATES_BENCH_BIN to a duplicates_check binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-120}
mb=${2:-4}
bin=${DUPLICATES_BENCH_BIN:-build/bench/duplicates_check}
if [ -z "${DUPLICATES_BENCH_BIN:-}" ]; then scripts/build release duplicates_check >/dev/null; fi

scratch=build/bench-data/duplicates
data=$scratch/files-$files-$mb
mkdir -p "$scratch"
if [ "$(find "$data" -type f 2>/dev/null | wc -l)" -ne "$files" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  for i in $(seq 1 $(( files / 2 ))); do
    head -c $(( mb * 1048576 )) /dev/urandom > "$data/$(printf '%06d' "$i").bin"
    cp "$data/$(printf '%06d' "$i").bin" "$data/$(printf '%06d' "$i")-copy.bin"
  done
  while [ "$(find "$data" -type f | wc -l)" -lt "$files" ]; do
    head -c $(( mb * 1048576 )) /dev/urandom > "$data/extra-$RANDOM.bin"
  done
fi
cat "$data"/* > /dev/null  # both read from the page cache

"$bin" "$data" "$scratch/library.db"
total=$(du -cb "$data"/* | tail -1 | cut -f1)
start=$(date +%s.%N)
sha256sum "$data"/* > /dev/null
end=$(date +%s.%N)
awk -v b="$total" -v s="$start" -v e="$end" -v n="$files" \
  'BEGIN { t = e - s; printf "reference (sha256sum): %d files, %.1f MB in %.3f s = %.0f MB/s\n", n, b / 1e6, t, b / 1e6 / t }'
