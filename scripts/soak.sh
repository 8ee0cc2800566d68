#!/usr/bin/env bash
# Runs each plugin (or SOAK_PLUGIN) for SOAK_MINUTES minutes under the soak
# driver (tests/soak/soak_driver.cc): concurrent Notify, Config, Start/Stop
# and queries against a receiver that switches between faults. The plugins
# and the driver are built with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan. A run fails on any sanitizer report, on a finding of the
# driver (false acknowledgements, events without a result, broken replies,
# threads, descriptors or memory above their level after the first minute)
# or on an exit status other than 0. Everything of a run stays in
# build-asan/soak/<time>/<plugin>/: report.json, the driver's and plugin's
# standard error, the notices, the plugin's logs and any sanitizer report.
#   SOAK_MINUTES  minutes per plugin (default 10)
#   SOAK_PLUGIN   pomerin, manitou or tavisk (default: all three in turn)
#   SOAK_FAULTS   the receiver's behaviours, comma-separated (default: the
#                 driver's: ack twice, nak, duh, silent, close, late, down,
#                 hb_late (heartbeats answered late), hb_never (heartbeats
#                 never answered))
#   JOBS          build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${SOAK_MINUTES:-10}
plugins=${SOAK_PLUGIN:-pomerin manitou tavisk}
jobs=${JOBS:-2}
build=build-asan
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target soak_driver $plugins

out=$build/soak/$(date +%Y%m%d-%H%M%S)
failed=0
for plugin in $plugins; do
  dir=$out/$plugin
  mkdir -p "$dir/work"
  echo "== $plugin: $minutes min (figures in $dir)"
  faults=()
  [ -z "${SOAK_FAULTS:-}" ] || faults=(-faults "$SOAK_FAULTS")
  status=0
  # The quarantine of freed blocks fills over the run and would read as
  # growth; a small one keeps the memory check about the plugin.
  ASAN_OPTIONS="log_path=$PWD/$dir/sanitizer:detect_leaks=1:quarantine_size_mb=4" \
  UBSAN_OPTIONS="log_path=$PWD/$dir/sanitizer:print_stacktrace=1:halt_on_error=1" \
    "$build/tests/soak/soak_driver" -plugin "$build/src/plugin/$plugin/$plugin" -kind "$plugin" \
      -minutes "$minutes" -workdir "$dir/work" -report "$dir/report.json" "${faults[@]}" \
      >"$dir/notices.jsonl" 2>"$dir/stderr.log" || status=$?
  tail -n 1 "$dir/stderr.log"
  if ls "$dir"/sanitizer.* >/dev/null 2>&1; then
    echo "== $plugin: sanitizer report:" >&2
    head -n 40 "$dir"/sanitizer.* >&2
    failed=1
  elif [ "$status" -ne 0 ]; then
    echo "== $plugin: FAILED (exit status $status)" >&2
    failed=1
  else
    echo "== $plugin: clean"
  fi
done
exit "$failed"
