#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent: does nothing when all is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps
  # The include layering check and its test.
  python3
  # The GUI manager: JUCE 7 module sources with the system libraries they use (X11 headers only,
  # JUCE opens the libraries at run time), Box2D, and fonts (without them JUCE draws no text).
  juce-modules-source-data pkgconf
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libfreetype-dev libcurl4-openssl-dev libpng-dev libjpeg-dev zlib1g-dev
  libbox2d-dev
  # The software upgrade: Ed25519 signatures of downloaded packages.
  libsodium-dev
  fonts-dejavu-core fontconfig-config
  libasound2-dev
  # The installed-programs tests: the Debian package (dpkg-shlibdeps), its ELF checks (readelf).
  dpkg-dev binutils
  # The GUI tests: a private X server per test program, the real pointer, screenshots.
  xvfb xauth xdotool imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
