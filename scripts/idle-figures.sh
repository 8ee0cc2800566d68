#!/usr/bin/env bash
# The idle figures of each plugin: started and working against a loopback
# receiver-sim (heartbeats every 60 s, nothing to forward), then left alone.
# Counts the voluntary context switches of all the plugin's threads over
# IDLE_SECONDS (default 10), i.e. how often its threads wake, and reads its
# resident memory. Linux only (reads /proc).
# Usage: scripts/idle-figures.sh [BUILD_DIR]   (default: build)
set -euo pipefail

build=${1:-build}
seconds=${IDLE_SECONDS:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/idle-figures.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${IDLE_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

switches() {  # pid -> voluntary context switches of all its threads
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }'
}

measure() {  # plugin receiver-protocol example
  local plugin=$1 protocol=$2 example=$3
  "$build/src/sim/receiver-sim" --protocol "$protocol" --port 0 >"$work/$plugin.rx" 2>&1 &
  local rx=$!
  pids+=("$rx")
  local port=""
  for _ in $(seq 50); do
    port=$(ss -ltnpH 2>/dev/null | awk -v p="pid=$rx," '$0 ~ p { n = split($4, a, ":"); print a[n]; exit }')
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "  $plugin: receiver-sim did not listen"; return; }
  python3 - "$here/../docs/examples/$example" "$port" "$((seconds * 1000 + 4000))" >"$work/$plugin.json" <<'PY'
import json, sys
steps = json.load(open(sys.argv[1]))
out = []
for s in steps:
    if "cmsDynamicConfig" in s:
        s["cmsDynamicConfig"]["settings"]["port"] = int(sys.argv[2])
    if s.get("call") in ("Notify", "Stop"):
        continue
    out.append(s)
out += [{"sleep_ms": int(sys.argv[3])}, {"call": "Stop", "arg": ""}]
print(json.dumps(out))
PY
  mkdir -p "$work/$plugin.dir"
  "$build/src/sim/converter-sim" --plugin "$build/src/plugin/$plugin/$plugin" --workdir "$work/$plugin.dir" \
    --script "$work/$plugin.json" >"$work/$plugin.out" 2>&1 &
  local sim=$!
  pids+=("$sim")
  sleep 3
  local pid
  pid=$(pgrep -P "$sim" | head -1 || true)
  [ -n "$pid" ] || { echo "  $plugin: no plugin process"; return; }
  local before after rss threads
  before=$(switches "$pid")
  sleep "$seconds"
  after=$(switches "$pid")
  rss=$(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' /proc/"$pid"/status)
  threads=$(ls /proc/"$pid"/task | wc -l)
  wait "$sim" || true
  kill "$rx" 2>/dev/null || true
  printf '  %-8s %4d wake-ups in %d s (%.1f per second), %s MB resident, %d threads\n' \
    "$plugin" "$((after - before))" "$seconds" "$(awk -v n=$((after - before)) -v s="$seconds" 'BEGIN { print n / s }')" \
    "$rss" "$threads"
}

echo "== Idle plugins (working, receiver connected, heartbeats every 60 s, no events)"
measure pomerin dc09 pomerin.json
measure manitou manitou manitou.json
measure tavisk surgard tavisk.json
