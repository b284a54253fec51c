#!/usr/bin/env bash
# Video access beside the ffmpeg tools in the same run: in-process probe vs the ffprobe command,
# a 1600-pixel frame from 1080p H.264 in-process vs `ffmpeg -ss ... -frames:v 1`, and the bytes the
# MP4 location reader touched against the file size.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release videoio_bench >/dev/null
scratch=build/bench-data/videoio
mkdir -p "$scratch"
build/bench/videoio_bench "$scratch" "${1:-20}"
