#!/usr/bin/env bash
# Face analysis speed: ours beside OpenCV's dnn module on the same model file and pictures, on the
# six sample portraits (1024x1024) and on 12-megapixel enlargements of them made here.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=build/bench/faces_bench
[ -x "$bin" ] || scripts/build release faces_bench
lib=resources/libonnxruntime.so
det=../shared/models/yunet-640.onnx
scripts/fetch-resources.sh --if-missing
if [ ! -f "$det" ]; then det=resources/yunet.onnx; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The embedder the program uses: SFace where it is there, else the MobileFaceNet.
emb=resources/sface.onnx
[ -f "$emb" ] || emb=resources/mobilefacenet.onnx
photos=(../shared/media/faces/*.jpg)
echo "-- sample portraits, embedder $(basename "$emb")"
"$bin" "$lib" "$det" "$emb" "${photos[@]}"
mkdir -p "$work/12mp"
for p in "${photos[@]}"; do
  vips resize "$p" "$work/12mp/$(basename "$p")[Q=90]" 4 --vscale 3
done
echo "-- 12-megapixel pictures (4096x3072)"
"$bin" "$lib" "$det" "$emb" "$work"/12mp/*.jpg
