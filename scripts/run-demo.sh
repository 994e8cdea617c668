#!/usr/bin/env bash
# Installs what is missing, builds the engine and runs its main job on built-in sample data:
# synthesise a test negative, load it, analyse it and export a positive.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target korvalinde-engine
out="${KV_DEMO_DIR:-$PWD/build/demo}"
mkdir -p "$out"
negative="$out/synthetic-negative.tif"
positive="$out/positive.tif"
preview="$out/positive-preview.png"
printf '%s\n' \
  "{\"id\":1,\"cmd\":\"synth\",\"params\":{\"path\":\"$negative\"}}" \
  "{\"id\":2,\"cmd\":\"load\",\"params\":{\"path\":\"$negative\"}}" \
  "{\"id\":3,\"cmd\":\"analyze\",\"params\":{\"handle\":1,\"filmBaseRegion\":{\"x\":0,\"y\":0,\"w\":0.1,\"h\":1},\"photoRegion\":{\"x\":0.1,\"y\":0,\"w\":0.9,\"h\":1}}}" \
  "{\"id\":4,\"cmd\":\"__render_with_last_analysis\",\"params\":{\"handle\":1,\"path\":\"$preview\",\"maxDimension\":1024,\"photoRegion\":{\"x\":0.1,\"y\":0,\"w\":0.9,\"h\":1}}}" \
  "{\"id\":5,\"cmd\":\"__export_with_last_analysis\",\"params\":{\"handle\":1,\"path\":\"$positive\",\"colorSpace\":\"sRGB\",\"photoRegion\":{\"x\":0.1,\"y\":0,\"w\":0.9,\"h\":1}}}" \
  | build/korvalinde-engine | tee "$out/replies.jsonl"
if grep -q '"ok":false' "$out/replies.jsonl"; then
  echo "demo: a request failed (see above)" >&2
  exit 1
fi
echo "negative:  $negative"
echo "preview:   $preview"
echo "positive:  $positive"
