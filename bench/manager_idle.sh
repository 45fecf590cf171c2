#!/usr/bin/env bash
# Measures ZelvorManager at rest: a private Xvfb, a ZVVNM on loopback with its own settings store
# and port, and the manager beside it. After a warm-up it shows each tab in turn and, on each,
# counts for a while the window's repaints (from the paint log the program writes when
# ZELVOR_MANAGER_PAINT_LOG names a file), the message thread's wake-ups (its voluntary context
# switches) and the process's CPU time, then the threads that took most of it. Usage:
# manager_idle.sh <build dir> [seconds per tab]
set -euo pipefail
build=$(cd "$1" && pwd)
secs=${2:-10}
manager=$build/manager/app/ZelvorManager
service=$build/service/ZVVNM
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; sleep 1; rm -rf "$work"; }
trap cleanup EXIT

display=:$((200 + RANDOM % 500))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

export HOME=$work/home ZELVOR_ROOT=$work/root
mkdir -p "$HOME" "$ZELVOR_ROOT"
export ZELVOR_ZRONET_PORT=$((20000 + RANDOM % 20000)) ZELVOR_BLM_PORT=0 ZELVOR_DISCOVERY_PORT=0
"$service" -console </dev/null >"$work/service.txt" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "TCPIP Port: " "$work/service.txt" && break; sleep 0.1; done

export ZELVOR_MANAGER_PAINT_LOG=$work/paints.txt
"$manager" >"$work/manager.txt" 2>&1 &
mpid=$!
pids+=($mpid)
sleep "${WARMUP:-15}"

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$mpid/stat"; }
wakes() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$mpid/task/$mpid/status"; }
paints() { wc -l <"$ZELVOR_MANAGER_PAINT_LOG" 2>/dev/null || echo 0; }
# "tid name ticks" for every thread of the manager (the name may hold spaces: it ends at ") ").
threads() {
  for f in /proc/$mpid/task/*/stat; do
    sed -E 's/^([0-9]+) \((.*)\) [A-Za-z] (([^ ]+ ){10})([0-9]+) ([0-9]+).*/\1 \2 \5 \6/' "$f" 2>/dev/null |
      awk '{n = $2; for (i = 3; i < NF - 1; ++i) n = n "_" $i; print $1, n, $(NF - 1) + $NF}'
  done
}

# The tabs' buttons, left to right along the top of the window.
wid=$(xdotool search --name "Zelvor Manager" | head -1)
eval "$(xdotool getwindowgeometry --shell "$wid")"
tabs=(Overview Connect Edit Snapshot Support)
printf "%-9s %9s %9s %9s  %s\n" tab paints/s wakes/s cpu% "busiest threads (cpu%)"
for i in "${!tabs[@]}"; do
  xdotool mousemove $((X + 60 + i * 110)) $((Y + 16)) click 1
  sleep 3
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT - 40))
  sleep 2
  threads >"$work/t0"
  p0=$(paints) w0=$(wakes) c0=$(cpu)
  sleep "$secs"
  p1=$(paints) w1=$(wakes) c1=$(cpu)
  threads >"$work/t1"
  top=$(awk -v s="$secs" -v k="$ticks" 'NR == FNR { t0[$1] = $3; next }
           { d = $3 - t0[$1]; if (d > 0) printf "%s %.2f\n", $2, 100 * d / k / s }' "$work/t0" "$work/t1" |
        sort -k2 -rn | head -3 | awk '{printf "%s%s=%s", (NR > 1 ? " " : ""), $1, $2}')
  awk -v t="${tabs[$i]}" -v p=$((p1 - p0)) -v w=$((w1 - w0)) -v c=$((c1 - c0)) -v s="$secs" -v k="$ticks" -v top="$top" \
      'BEGIN { printf "%-9s %9.1f %9.1f %9.2f  %s\n", t, p / s, w / s, 100 * c / k / s, top }'
done
if [ -n "${KEEP_PAINTS:-}" ]; then cp "$ZELVOR_MANAGER_PAINT_LOG" "$KEEP_PAINTS"; fi
if [ -n "${STRACE_TO:-}" ]; then timeout 3 strace -tt -p "$mpid" -o "$STRACE_TO" 2>/dev/null || true; fi
