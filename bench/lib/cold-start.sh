#!/usr/bin/env bash
# bench/lib/cold-start.sh PROGRAM LIBRARY.db ROUNDS: run by bench/startup.sh inside its display
# and session bus. Starts PROGRAM ROUNDS times on a copy of LIBRARY.db and as often on an empty
# data folder, in turn, and prints the medians from launch to the first painted grid.
set -euo pipefail
program=$1
library=$2
rounds=$3
work=$(mktemp -d)
pid=
stop() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
trap 'stop; rm -rf "$work"' EXIT

# Seconds from launch to the painted line, and the program's own figure; fails after 120 s.
start_once() {
  local folder=$work/run
  rm -rf "$folder" && mkdir -p "$folder/data" "$folder/home"
  [ -z "$1" ] || cp "$1" "$folder/data/library.db"
  local log=$folder/log t0 t1
  t0=$(date +%s.%N)
  QUELMA_DATA_DIR=$folder/data XDG_DATA_HOME=$folder/home/data XDG_CACHE_HOME=$folder/home/cache \
    XDG_CONFIG_HOME=$folder/home/config "$program" 2> "$log" &
  pid=$!
  for _ in $(seq 1 1200); do
    if grep -q '^start: library painted' "$log"; then
      t1=$(date +%s.%N)
      local own
      own=$(sed -n 's/^start: library painted \([0-9]*\) ms.*, \([0-9]*\) photos$/\1 \2/p' "$log")
      stop
      echo "$(echo "$t1 - $t0" | bc -l) $own"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  stop
  echo "no painted grid; the program's log:" >&2
  cat "$log" >&2
  return 1
}

# The graphics driver's compiled shaders are kept across starts, as on a person's machine after
# the first start: without a GPU the web view draws through a software renderer that otherwise
# compiles them again on every start, in time that depends on what is drawn and not on the
# library. One start of each kind, not counted, fills that cache first.
export MESA_SHADER_CACHE_DIR=$work/shader-cache
start_once "$library" >/dev/null
start_once "" >/dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
full=() empty=() photos=0
for _ in $(seq 1 "$rounds"); do
  read -r secs own n < <(start_once "$library")
  full+=("$secs")
  photos=$n
  read -r secs own n < <(start_once "")
  empty+=("$secs")
done
a=$(printf '%s\n' "${full[@]}" | median)
b=$(printf '%s\n' "${empty[@]}" | median)
printf 'cold start to first painted grid, %s photos: %.2f s   reference empty library: %.2f s   ratio %.2f   (median of %d, load %s)\n' \
  "$photos" "$a" "$b" "$(echo "$a / $b" | bc -l)" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
