#!/usr/bin/env bash
# Feeds an engine a burst of pipelined requests (two loads, one through the preview cache, analyses,
# renders, an export, an unload queued behind the render of its handle, then requests for the gone
# handle) without waiting for replies, and checks that every request got one reply and the engine
# ended cleanly. The sanitizer builds run it to watch the engine's threads.
#   bash scripts/pipelined-workload.sh ENGINE
set -euo pipefail
cd "$(dirname "$0")/.."
engine="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
scan="$work/chart.tif"  # the engine's own test chart: small, so the sanitizer runs stay quick
# The default settings records and film base, as the engine gives them.
settings="$(echo '{"id":0,"cmd":"defaults"}' | "$engine" | sed -n 's/.*"result":{\(.*\),"positiveAnalysis".*/\1/p')"
[ -n "$settings" ] || { echo "pipelined workload: no defaults from $engine" >&2; exit 1; }
render="$settings,\"maxDimension\":600"
{
  echo "{\"id\":1,\"cmd\":\"synth\",\"params\":{\"path\":\"$scan\"}}"
  echo "{\"id\":2,\"cmd\":\"load\",\"params\":{\"path\":\"$scan\",\"previewMaxDimension\":400,\"cachePath\":\"$work/scan.kvic\",\"previewPath\":\"$work/preview.jpg\"}}"
  echo "{\"id\":3,\"cmd\":\"load\",\"params\":{\"path\":\"$scan\",\"previewMaxDimension\":400,\"cachePath\":\"$work/scan.kvic\"}}"
  echo '{"id":4,"cmd":"analyze","params":{"handle":1}}'
  echo "{\"id\":5,\"cmd\":\"render\",\"params\":{\"handle\":1,\"path\":\"$work/one.jpg\",$render}}"
  echo '{"id":6,"cmd":"unload","params":{"handle":1}}'
  echo "{\"id\":7,\"cmd\":\"render\",\"params\":{\"handle\":1,\"path\":\"$work/gone.jpg\",$render}}"
  echo '{"id":8,"cmd":"analyze","params":{"handle":2}}'
  echo "{\"id\":9,\"cmd\":\"export\",\"params\":{\"handle\":2,\"path\":\"$work/two.tif\",\"size\":\"8mp\",$settings}}"
  echo "{\"id\":10,\"cmd\":\"render\",\"params\":{\"handle\":2,\"path\":\"$work/two.jpg\",$render}}"
  echo '{"id":11,"cmd":"unload","params":{"handle":2}}'
  echo '{"id":12,"cmd":"ping"}'
} > "$work/requests"
"$engine" < "$work/requests" > "$work/replies" 2> "$work/stderr" || {
  echo "pipelined workload: the engine failed" >&2; cat "$work/stderr" >&2; exit 1; }
if grep -q "Sanitizer" "$work/stderr"; then cat "$work/stderr" >&2; exit 1; fi
for id in $(seq 1 12); do
  n=$(grep "\"id\":$id," "$work/replies" | grep -c "\"ok\":" || true)
  [ "$n" = 1 ] || { echo "pipelined workload: request $id got $n replies" >&2; cat "$work/replies" >&2; exit 1; }
done
for id in 1 2 3 4 5 6 8 9 10 11 12; do
  grep -q "^{\"id\":$id,\"ok\":true" "$work/replies" || {
    echo "pipelined workload: request $id failed" >&2; grep "\"id\":$id," "$work/replies" >&2; exit 1; }
done
grep "\"id\":7," "$work/replies" | grep -q '"ok":false'  || { echo "pipelined workload: render of an unloaded handle succeeded" >&2; exit 1; }
echo "pipelined workload: 12 requests answered"
