#!/usr/bin/env bash
# Installs what is missing, builds the engine and runs its main job on built-in sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target korvalinde-engine
out="${KV_DEMO_DIR:-$PWD/build/demo}"
mkdir -p "$out"
engine=build/korvalinde-engine
printf '%s\n' '{"id":1,"cmd":"ping"}' | "$engine"
