#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for
# FUZZ_MINUTES minutes on its corpus in fuzz/corpus/<target>/. New inputs are
# merged back into the corpus (-merge=1 keeps the smallest set with the same
# edge coverage); files named seed-* are kept whatever the merge decides, they
# are the hand-made inputs and past findings. A finding stops the run: its
# reproducer is left in build-fuzz/findings/.
#   FUZZ_MINUTES  minutes per target (default 10)
#   FUZZ_TARGETS  targets to run (default: all that were built)
#   FUZZ_MAX_LEN  longest input tried, in bytes (default 4096; longer corpus
#                 files are read up to it)
#   JOBS          build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${FUZZ_MINUTES:-10}
max_len=${FUZZ_MAX_LEN:-4096}
jobs=${JOBS:-2}
build=build-fuzz
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

CC=clang CXX=clang++ cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

targets=${FUZZ_TARGETS:-$(cd "$build/fuzz" && ls fuzz_* | sort)}
mkdir -p "$build/findings"
seconds=$((minutes * 60))
for target in $targets; do
  corpus=fuzz/corpus/$target
  mkdir -p "$corpus"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/new" "$work/merged"
  echo "== $target: ${minutes} min on $(ls "$corpus" | wc -l) corpus files"
  # New inputs go to $work/new; the corpus in the repository is read only.
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$work/new" "$corpus" 2>"$work/log" || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$work/log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/log"
    echo "== $target: finding, reproducer in $build/findings/ (run: $build/fuzz/$target <file>)" >&2
    exit 1
  fi
  # Edges only, not hit counts: the corpus stays a few hundred files.
  "$build/fuzz/$target" -merge=1 -use_counters=0 "$work/merged" "$corpus" "$work/new" 2>"$work/merge.log"
  for seed in "$corpus"/seed-*; do
    [ -e "$seed" ] || continue
    rm -f "$work/merged/$(sha1sum "$seed" | cut -c1-40)"  # the merge's copy of it
    cp "$seed" "$work/merged/"
  done
  rm -rf "$corpus"
  mv "$work/merged" "$corpus"
  echo "== $target: corpus now $(ls "$corpus" | wc -l) files"
  rm -rf "$work"
  trap - EXIT
done
