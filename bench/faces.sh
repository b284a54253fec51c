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
[ -f "$lib" ] || scripts/fetch-resources.sh
if [ ! -f "$det" ]; then det=resources/yunet.onnx; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 app/faces/testdata/make_models.py "$work/models" >/dev/null
photos=(../shared/media/faces/*.jpg)
echo "-- sample portraits"
"$bin" "$lib" "$det" "$work/models/emb.onnx" "${photos[@]}"
mkdir -p "$work/12mp"
for p in "${photos[@]}"; do
  vips resize "$p" "$work/12mp/$(basename "$p")[Q=90]" 4 --vscale 3
done
echo "-- 12-megapixel pictures (4096x3072)"
"$bin" "$lib" "$det" "$work/models/emb.onnx" "$work"/12mp/*.jpg
