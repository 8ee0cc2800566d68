#!/usr/bin/env bash
# `make bench`: the performance figures in one run, each comparison measured
# side by side and repeated (BENCH_REPEAT times, default 5) because the
# machine may be shared; medians and spreads are printed:
#   - forwarding vs a raw ping-pong with the same loopback receiver
#     (bench_pomerin, bench_manitou, bench_tavisk where it is built): the
#     ratio of their rates, and the plugin's own time per event (what
#     forwarding adds to each exchange, 1/forwarding - 1/raw),
#   - KeepAlive calls per second and plugin CPU per call vs a Go net/rpc
#     server behind the same handshake (when Go is installed),
#   - callgrind's instructions per forwarded event (when valgrind is installed).
# Usage: scripts/bench-summary.sh [BUILD_DIR]   (default: build)
set -uo pipefail

build=${1:-build}
repeat=${BENCH_REPEAT:-5}
here=$(cd "$(dirname "$0")" && pwd)

# items_per_second of the benchmarks matching a filter: "name value" lines.
items() {
  "$1" --benchmark_filter="$2" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $1 ~ /^"/ { gsub(/"/, "", $1); sub(/\/.*/, "", $1); print $1, $7 }'
}

# The median and the spread (lowest-highest) of numbers, one per line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }

# ratio <label> <binary> <forwarding benchmark> <raw benchmark>: `repeat`
# runs, each one process that measures the forwarding and then the raw
# exchange against the same receiver; one line with the medians and the
# spread of the ratio.
ratio() {
  local label=$1 bin="$build/bench/$2" notify=$3 raw=$4 runs=0
  local ns=() rs=() qs=() os=()
  if [ ! -x "$bin" ]; then
    printf '  %-22s not built\n' "$label"
    return
  fi
  for ((i = 1; i <= repeat; i++)); do
    local figures n r
    figures=$(items "$bin" "^($notify|$raw)/")
    n=$(awk -v b="$notify" '$1 == b { print $2 }' <<<"$figures")
    r=$(awk -v b="$raw" '$1 == b { print $2 }' <<<"$figures")
    [ -n "$n" ] && [ -n "$r" ] || continue
    ns+=("$n") rs+=("$r") qs+=("$(awk -v n="$n" -v r="$r" 'BEGIN { printf "%.2f", n / r }')")
    # What forwarding adds to each exchange: the plugin's own time per event.
    os+=("$(awk -v n="$n" -v r="$r" 'BEGIN { printf "%.1f", 1e6 / n - 1e6 / r }')")
    runs=$((runs + 1))
  done
  if [ $runs -eq 0 ]; then
    printf '  %-22s no figures\n' "$label"
    return
  fi
  printf '  %-22s %7.0f/s %7.0f/s   %s  %s  %5s us   %d\n' "$label" \
    "$(printf '%s\n' "${ns[@]}" | median)" "$(printf '%s\n' "${rs[@]}" | median)" \
    "$(printf '%s\n' "${qs[@]}" | median)" "$(printf '%s\n' "${qs[@]}" | spread)" \
    "$(printf '%s\n' "${os[@]}" | median)" "$runs"
}

echo "== Forwarding vs the raw exchange (10 000 plain events, loopback receiver, log files written)"
echo "                         forwarding       raw   ratio  spread     own time  runs   (medians; target ratio >= 0.8)"
ratio pomerin bench_pomerin NotifyPlainEventsWithLogFiles RawPingPong
ratio "pomerin, no log files" bench_pomerin NotifyPlainEvents RawPingPong
ratio manitou bench_manitou NotifyPlainAlarms RawPingPong
ratio "tavisk client mode" bench_tavisk NotifyClientMode RawPingPong
ratio "tavisk server mode" bench_tavisk NotifyServerMode RawPingPong

echo
echo "== KeepAlive on one connection, Go net/rpc client: pomerin vs the Go reference server"
rpc="$build/bench/bin/bench_rpc"
plugin="$build/src/plugin/pomerin/pomerin"
if ! command -v go >/dev/null 2>&1; then
  echo "  Go is not installed; skipped"
elif [ ! -x "$rpc" ] || [ ! -x "$plugin" ]; then
  echo "  $rpc or $plugin is missing; skipped"
else
  # "<calls/s> <us CPU per call>" of one sequential measurement.
  keepalive() {
    "$rpc" -calls 40000 -starts 3 "$@" 2>/dev/null |
      awk '/KeepAlive, 1 caller:/ { print $4, $6 }'
  }
  rates=()
  cpus=()
  for ((i = 1; i <= repeat; i++)); do
    read -r ours oursCpu < <(keepalive -plugin "$plugin")
    read -r go goCpu < <(keepalive -plugin "$rpc" -args -fixture)
    if [ -z "${ours:-}" ] || [ -z "${go:-}" ]; then
      continue
    fi
    r=$(awk -v a="$ours" -v b="$go" 'BEGIN { printf "%.2f", a / b }')
    c=$(awk -v a="$oursCpu" -v b="$goCpu" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
    rates+=("$r")
    cpus+=("$c")
  done
  if [ ${#rates[@]} -gt 0 ]; then
    echo "  sequential rate $(printf '%s\n' "${rates[@]}" | median)x the Go server's" \
         "(spread $(printf '%s\n' "${rates[@]}" | spread), target >= 1.5x)"
    echo "  plugin CPU per call $(printf '%s\n' "${cpus[@]}" | median)x" \
         "(spread $(printf '%s\n' "${cpus[@]}" | spread), target <= 0.4x); ${#rates[@]} runs, medians"
  fi
fi

echo
echo "== Instructions per forwarded event (target <= 25 000 with log files)"
"$here/callgrind-notify.sh" "$build" | sed 's/^/  /'
