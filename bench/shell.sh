#!/usr/bin/env bash
# The loopback media server streaming a 512 MiB video file to curl, beside two references in the
# same run: curl reading the file directly (the disk and page cache alone) and Python's
# http.server sending the same file over loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release shell_media_server >/dev/null
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
head -c $((512 << 20)) /dev/urandom > "$work/clip.mp4"
cat "$work/clip.mp4" > /dev/null  # warm the page cache for every contender

mbps() { awk -v b="$1" 'BEGIN { printf "%.0f MB/s", b / 1e6 }'; }
best() {  # best of three downloads of $1
  local top=0 s
  for _ in 1 2 3; do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$1")
    top=$(awk -v a="$top" -v b="$s" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$top"
}

# The server runs until its standard input closes: a fifo held open by this script.
mkfifo "$work/in"
build/bench/shell_media_server "$work/clip.mp4" < "$work/in" > "$work/url" 2>/dev/null &
pids+=($!)
exec 3> "$work/in"
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
ours=$(best "$(cat "$work/url")")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
python=$(best "http://127.0.0.1:$port/clip.mp4")
direct=$(best "file://$work/clip.mp4")

echo "media server, 512 MiB to curl over loopback (best of 3):"
echo "  quelma media server   $(mbps "$ours")"
echo "  python http.server    $(mbps "$python")   (reference)"
echo "  curl file:// direct   $(mbps "$direct")   (reference: no HTTP at all)"
