# Sourced by benchmarks. `bench_workers [COUNT]` prints how many parallel workers a benchmark and its
# reference both get: COUNT when given, else $QUELMA_BENCH_WORKERS (`scripts/bench --workers N`
# sets it), else 4. A fixed default keeps figures comparable between machines and between a pinned
# and an unpinned run; the CPUs this process may use are never consulted.
bench_workers() {
  local n=${1:-${QUELMA_BENCH_WORKERS:-4}}
  if ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "worker count must be a positive whole number, not '$n'" >&2
    return 2
  fi
  echo "$n"
}
