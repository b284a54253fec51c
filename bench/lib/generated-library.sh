# Sourced by benchmarks. `generated_library SIZE` prints the path of a library of SIZE generated
# photos under build/bench-data, made on first use (build/bench/library_gen must be built). The
# generator's source and the migrations are part of the file's name, so a changed generator or
# schema makes a new file; older ones of that size are removed. Progress goes to stderr.
generated_library() {
  local size=$1 data=build/bench-data stamp db
  mkdir -p "$data"
  stamp=$(cat bench/libgen/libgen.cpp app/db/migrations/*.sql | sha256sum | cut -c1-12)
  db="$data/library-$size-$stamp.db"
  if [ ! -f "$db" ]; then
    rm -f "$data"/library-"$size"-*.db*
    echo "generating $size photos..." >&2
    build/bench/library_gen "$db.tmp" "$size" 1 >&2
    mv "$db.tmp" "$db"
  fi
  echo "$db"
}
