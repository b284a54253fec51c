#!/usr/bin/env bash
# Review actions (a merge of 2 x 2,500 confirmed faces and a removal after it, a split of a
# person with 3,000 confirmed faces) and the People queries on 100,000 faces in 1,000 people,
# beside their references: the plain rescanning release loop (in the program) and the same
# SELECTs through the sqlite3 command (here), in the same run.
#   bench/people-actions.sh [DIM]      (default 128 values)
# Set PEOPLE_ACTIONS_BIN to a people_actions binary to skip the build.
set -euo pipefail
cd "$(dirname "$0")/.."
dim=${1:-128}
bin=${PEOPLE_ACTIONS_BIN:-build/bench/people_actions}
if [ -z "${PEOPLE_ACTIONS_BIN:-}" ]; then scripts/build release people_actions >/dev/null; fi
scratch=build/bench-data/people-actions
mkdir -p "$scratch"
db="$scratch/library-$dim.db"
out=$("$bin" "$db" "$dim")
echo "$out" | grep -v '^sample person'
person=$(echo "$out" | sed -n 's/^sample person: //p')

usable="f.rejected=0 AND f.people_excluded='' AND p.status='done'"
overview="SELECT f.id, f.photo_id, COALESCE(f.person_id, 0), COALESCE(f.cluster_id, -1), \
f.assigned_by='auto' AND f.accepted=0 FROM faces f JOIN visible_photos p ON p.id=f.photo_id \
WHERE $usable ORDER BY f.quality DESC, f.id;"
faces="SELECT f.id, f.photo_id, f.quality, COALESCE(f.assigned_by, ''), \
f.assigned_by='auto' AND f.accepted=1, COALESCE(f.person_id, 0), COALESCE(p.taken_at, 0), \
p.mtime / 1000000000, CASE WHEN f.assigned_by='auto' THEN COALESCE(f.match_score, -2) ELSE 0 END \
AS score FROM faces f JOIN visible_photos p ON p.id=f.photo_id WHERE $usable AND f.person_id=$person \
ORDER BY CASE COALESCE(f.assigned_by, '') WHEN 'user' THEN 1 WHEN 'auto' THEN 2 ELSE 0 END, \
score DESC, f.quality DESC, f.id;"
# Median of 7 runs of one statement through the sqlite3 command, in milliseconds (the command's
# own start-up included, so it is an upper bound).
median() {
  for _ in 1 2 3 4 5 6 7; do
    start=$(date +%s%N)
    sqlite3 -readonly "$db" "$1" > /dev/null
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 ))
  done | sort -n | sed -n 4p | awk '{ printf "%.1f", $1 / 1000 }'
}
echo "reference (sqlite3 command, same SELECT): overview rows $(median "$overview") ms; faces of one person $(median "$faces") ms"
