#!/usr/bin/env bash
# Installs what is missing, builds ZVVNM and runs it with a state folder of its own
# ($ZELVOR_ROOT, by default .zelvor-run in the repository), so nothing root-owned is needed.
# Without arguments it runs in console mode, with the virtual MIDI driver zvvmidid beside it for as
# long as it runs; arguments go to ZVVNM instead (e.g. -i, -s, -t, -u).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${ZELVOR_BUILD_DIR:-build/run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVOR_TESTS=OFF -DZELVOR_BENCH=OFF
cmake --build "$build" --target ZVVNM zvvmidid -j "$(nproc)"

export ZELVOR_ROOT=${ZELVOR_ROOT:-$PWD/.zelvor-run}
mkdir -p "$ZELVOR_ROOT"
echo "ZELVOR_ROOT=$ZELVOR_ROOT"

if [ $# -gt 0 ]; then
  exec "$build/service/ZVVNM" "$@"
fi

# The driver leaves with the console (it refuses to start when one already serves this root).
"$build/drivers/vmidi/zvvmidid/zvvmidid" &
driver=$!
trap 'kill "$driver" 2>/dev/null; wait "$driver" 2>/dev/null || true' EXIT
"$build/service/ZVVNM" -console
