#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang and runs them all
# at once, each for a bounded time; fails when any of them finds something.
#
#   scripts/fuzz.sh [SECONDS [WORKERS [HARNESS[:WORKERS]...]]]
#
# SECONDS per harness (60), WORKERS processes per harness (1; more run it
# in libFuzzer's fork mode), for every harness or for those named; a file
# tests/fuzz/HARNESS.options adds libFuzzer flags of its own, one a line
# ("#" begins a comment). What a harness finds is left in
# build-fuzz/findings/; once its fault is mended, the input goes to
# tests/fuzz/regressions/HARNESS/, which the ordinary test suite replays.
# The corpus each harness grows stays in build-fuzz/corpus/, so that one
# campaign goes on where the last one stopped. JOBS (default: the number of
# cores) bounds the build's parallel jobs. The last line counts the harnesses
# that found nothing and those that found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
workers=${2:-1}
shift $(( $# < 2 ? $# : 2 ))
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(settings wave_header machine_file terminal_keys rate_converter program dos_runtime trace_reader dos_path
  command_line virtual_dma com_program x86_interpreter)
build=${TVPLAY_FUZZ_BUILD:-$root/build-fuzz}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTVPLAY_FUZZ=ON -DTVPLAY_WERROR=ON >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target fuzzers

findings=$build/findings
logs=$build/fuzz-logs
mkdir -p "$findings" "$logs"
pids=()
names=()
for entry in "${harnesses[@]}"; do
  h=${entry%%:*}
  n=$workers
  [ "$entry" != "$h" ] && n=${entry#*:}
  names+=("$h")
  corpus=$build/corpus/$h
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$findings/$h-")
  [ -f "$root/tests/fuzz/$h.dict" ] && args+=(-dict="$root/tests/fuzz/$h.dict")
  if [ -f "$root/tests/fuzz/$h.options" ]; then
    while read -r option; do
      [ -n "$option" ] && [ "${option#\#}" = "$option" ] && args+=("$option")
    done <"$root/tests/fuzz/$h.options"
  fi
  [ "$n" -gt 1 ] && args+=(-fork="$n")
  seeds=("$root/tests/fuzz/corpus/$h")
  [ -d "$root/tests/fuzz/regressions/$h" ] && seeds+=("$root/tests/fuzz/regressions/$h")
  "$build/fuzz/fuzz_$h" "${args[@]}" "$corpus" "${seeds[@]}" >"$logs/$h.log" 2>&1 &
  pids+=($!)
done

failed=0
clean=0
for i in "${!names[@]}"; do
  h=${names[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  # The last status line: "#RUNS ... cov: EDGES ft: FEATURES corp: ..."
  last=$(grep -aE '^#[0-9]+' "$logs/$h.log" | tail -1 || true)
  runs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  if [ "$status" -eq 0 ]; then
    printf '%-15s %12s runs, %6s edges covered: nothing found\n' "$h" "${runs:-0}" "${cov:-?}"
    clean=$((clean + 1))
  else
    failed=$((failed + 1))
    printf '%-15s FOUND something (status %d); its log: %s\n' "$h" "$status" "$logs/$h.log"
    grep -aE 'rule broken|ERROR: |SUMMARY: ' -A2 "$logs/$h.log" | head -20 || true
    ls "$findings"/"$h"-* 2>/dev/null || true
  fi
done
echo "$clean passed, $failed failed"
[ "$failed" -eq 0 ]
