#!/usr/bin/env bash
# `make bench`: the performance figures in one run, each comparison measured
# side by side and repeated (BENCH_REPEAT times, default 3) because the
# machine may be shared:
#   - forwarding vs a raw ping-pong with the same loopback receiver
#     (bench_pomerin, bench_manitou, bench_tavisk where it is built),
#   - KeepAlive calls per second and plugin CPU per call vs a Go net/rpc
#     server behind the same handshake (when Go is installed),
#   - callgrind's instructions per forwarded event (when valgrind is installed).
# Usage: scripts/bench-summary.sh [BUILD_DIR]   (default: build)
set -uo pipefail

build=${1:-build}
repeat=${BENCH_REPEAT:-3}
here=$(cd "$(dirname "$0")" && pwd)

# items_per_second of the benchmarks matching a filter: "name value" lines.
items() {
  "$1" --benchmark_filter="$2" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $1 ~ /^"/ { gsub(/"/, "", $1); sub(/\/.*/, "", $1); print $1, $7 }'
}

# ratio <binary> <forwarding benchmark> <raw benchmark>: one line per run
# and the median ratio.
ratio() {
  local bin="$build/bench/$1" notify=$2 raw=$3 ratios=()
  if [ ! -x "$bin" ]; then
    echo "  $1: not built"
    return
  fi
  for ((i = 1; i <= repeat; i++)); do
    local figures n r
    figures=$(items "$bin" "^($notify|$raw)/")
    n=$(awk -v b="$notify" '$1 == b { print $2 }' <<<"$figures")
    r=$(awk -v b="$raw" '$1 == b { print $2 }' <<<"$figures")
    if [ -z "$n" ] || [ -z "$r" ]; then
      echo "  $1 run $i: no figures"
      continue
    fi
    local q
    q=$(awk -v n="$n" -v r="$r" 'BEGIN { printf "%.2f", n / r }')
    ratios+=("$q")
    printf '  %s run %d: %s %.0f/s, raw ping-pong %.0f/s, ratio %s\n' "$1" "$i" "$notify" "$n" "$r" "$q"
  done
  [ ${#ratios[@]} -gt 0 ] || return
  printf '  %s median ratio: %s (target >= 0.8)\n' "$1" \
    "$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
}

echo "== Forwarding vs raw ping-pong (events per second, 10 000 plain events, loopback receiver)"
ratio bench_pomerin NotifyPlainEvents RawPingPong
ratio bench_manitou NotifyPlainAlarms RawPingPong
if [ -x "$build/bench/bench_tavisk" ]; then
  ratio bench_tavisk NotifyClientMode RawPingPong
  ratio bench_tavisk NotifyServerMode RawPingPong
fi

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
      echo "  run $i: no figures"
      continue
    fi
    r=$(awk -v a="$ours" -v b="$go" 'BEGIN { printf "%.2f", a / b }')
    c=$(awk -v a="$oursCpu" -v b="$goCpu" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
    rates+=("$r")
    cpus+=("$c")
    echo "  run $i: pomerin $ours calls/s, ${oursCpu} us CPU/call; Go server $go calls/s, ${goCpu} us CPU/call; rate ${r}x, CPU ${c}x"
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  if [ ${#rates[@]} -gt 0 ]; then
    echo "  median: sequential rate $(median "${rates[@]}")x the Go server's (target >= 1.5x)," \
         "plugin CPU per call $(median "${cpus[@]}")x (target <= 0.4x)"
  fi
fi

echo
echo "== Instructions per forwarded event (target <= 30 000 without log files)"
"$here/callgrind-notify.sh" "$build" | sed 's/^/  /'
