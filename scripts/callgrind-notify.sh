#!/usr/bin/env bash
# Instructions per forwarded event: callgrind counts what pomerin's Notify
# executes (everything it calls included) while 10 000 plain events go
# through the whole forwarding path to bench_pomerin's loopback receiver,
# once without log files (the benchmark's own set-up) and once with the
# error and slow logs written to files, as in production.
# Usage: scripts/callgrind-notify.sh [BUILD_DIR]   (default: build)
set -euo pipefail

build=${1:-build}
bench="$build/bench/bench_pomerin"
events=10000
if ! command -v valgrind >/dev/null 2>&1; then
  echo "callgrind-notify: valgrind is not installed; skipped" >&2
  exit 0
fi
if [ ! -x "$bench" ]; then
  echo "callgrind-notify: $bench is missing (Google Benchmark not found at configure time?)" >&2
  exit 1
fi
work=$(mktemp -d /tmp/callgrind-notify.XXXXXX)
trap 'rm -rf "$work"' EXIT

count() {  # benchmark name -> instructions per event
  local out="$work/$1.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    --toggle-collect='plugin::PluginObject<types::PomerinProtocolConfig>::Notify*' \
    "$bench" --benchmark_filter="^$1/" >/dev/null 2>"$work/$1.log"
  local total
  total=$(sed -n 's/^summary: *//p' "$out")
  [ -n "$total" ] || { echo "callgrind-notify: no count for $1 (see $work/$1.log)" >&2; return 1; }
  echo $((total / events))
}

plain=$(count NotifyPlainEvents)
logged=$(count NotifyPlainEventsWithLogFiles)
echo "instructions per forwarded event (callgrind, pomerin Notify, $events plain events):"
echo "  without log files: $plain"
echo "  with log files:    $logged"
