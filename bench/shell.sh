#!/usr/bin/env bash
# The loopback media server streaming a 512 MiB video file to curl, beside two references in the
# same run: curl reading the file directly (the disk and page cache alone) and Python's
# http.server sending the same file over loopback. Then a burst of 200 parallel requests for a
# 16 KiB answer (a page loading a grid), its latencies beside the same burst to Python's server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release shell_media_server >/dev/null
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
head -c $((512 << 20)) /dev/urandom > "$work/clip.mp4"
head -c $((16 << 10)) /dev/zero | tr '\0' x > "$work/small"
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
# Threaded, with a listen queue as deep as ours (the module's own default of 5 drops most of a
# burst, and dropped attempts are retried only after a second).
python3 -c 'import functools, http.server as h, sys
h.ThreadingHTTPServer.request_queue_size = 1024
handler = functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[2])
h.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()' \
  "$port" "$work" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
python=$(best "http://127.0.0.1:$port/clip.mp4")
direct=$(best "file://$work/clip.mp4")

# 200 requests at once, each on a connection of its own; the median and the 99th percentile of
# their times (best of 3 bursts by p99).
burst() {
  local top="" line
  for _ in 1 2 3; do
    : > "$work/urls"
    for i in $(seq 200); do echo "url = \"$1?i=$i\"" >> "$work/urls"; echo "output = /dev/null" >> "$work/urls"; done
    line=$(curl -s --no-progress-meter --max-time 20 --parallel --parallel-immediate \
             --parallel-max 200 -K "$work/urls" \
             -w '%{time_total}\n' | sort -n | awk '{ t[NR] = $1 } END {
               printf "%.1f %.1f", t[int(NR * 0.5)] * 1000, t[int(NR * 0.99)] * 1000 }')
    if [ -z "$top" ] || awk -v a="${line#* }" -v b="${top#* }" 'BEGIN { exit !(a < b) }'; then top=$line; fi
  done
  echo "p50 ${top% *} ms, p99 ${top#* } ms"
}
small_ours=$(burst "$(sed 's#/play/1$#/small/1#' "$work/url")")
small_python=$(burst "http://127.0.0.1:$port/small")

echo "media server, 512 MiB to curl over loopback (best of 3):"
echo "  quelma media server   $(mbps "$ours")"
echo "  python http.server    $(mbps "$python")   (reference)"
echo "  curl file:// direct   $(mbps "$direct")   (reference: no HTTP at all)"
echo "media server, 200 parallel requests for 16 KiB (best of 3 bursts):"
echo "  quelma media server   $small_ours"
echo "  python http.server    $small_python   (reference)"
