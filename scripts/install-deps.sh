#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent; run as root (or through sudo).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev libomp-dev
  # the fuzz targets: clang with its libFuzzer and sanitizer runtimes
  clang libclang-rt-dev
  # engine libraries
  liblcms2-dev libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libtiff-dev libexiv2-dev
  libraw-dev zlib1g-dev liblz4-dev nlohmann-json3-dev uuid-dev
  libfreetype-dev libharfbuzz-dev libfontconfig-dev fonts-wqy-microhei
  # the watermark's faces: a bold sans-serif covering Traditional Chinese, a Helvetica-like bold
  fonts-noto-cjk fonts-liberation2
  # tether libraries
  libasio-dev libusb-1.0-0-dev
  # an emulated USB camera for the libusb pipe's tests
  umockdev libumockdev-dev
  # tools the tests call on written files or make fixtures with, and real camera profiles they read
  libimage-exiftool-perl libtiff-tools imagemagick rawtherapee-data
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
