#!/usr/bin/env bash
# Installs what building, testing and packaging need on Debian 12 (the list: scripts/deps.sh).
# Idempotent: does nothing when all is there.
set -euo pipefail

# shellcheck source=scripts/deps.sh
. "$(dirname "$0")/deps.sh"
mapfile -t packages < <(zelvor_packages)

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
