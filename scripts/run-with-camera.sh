#!/usr/bin/env bash
# Runs a program beside an emulated USB camera made from a scenario file, so a whole tether session
# can be scripted from the shell. The program sees the camera through libusb as if it were plugged in.
#   scripts/run-with-camera.sh <scenario.json> [--log <commands.txt>] -- <program> [args...]
# Every PTP command the camera receives is appended to the log file, one line each. Sending SIGUSR1
# to this script's process pulls the camera's cable. The build folder is $KV_BUILD_DIR, else build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KV_BUILD_DIR:-$root/build}"
emulator="$build/tests/test_tether_usbptp"
if [ ! -x "$emulator" ]; then
  echo "run-with-camera: build $emulator first (cmake --build $build --target test_tether_usbptp)" >&2
  exit 2
fi
scenario="$1"
shift
exec umockdev-wrapper "$emulator" --camera "$scenario" "$@"
