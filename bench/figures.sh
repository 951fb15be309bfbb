#!/usr/bin/env bash
# The performance figures, measured side by side in one run: this build's
# and, when a second build is named, that one's (the "before" of a change),
# each next to its bar.
#
#   bench/figures.sh [BUILD] [BASELINE_BUILD]      (default BUILD: build)
#
# Environment: MINUTES (virtual render length, 10), RT_SECONDS (real-time
# play, 20), LOAD_SECONDS (the play under load, 30), PW_RUNS (PipeWire
# counting test runs under load, 20; 0 leaves it out). Under load means
# stress-ng --cpu on every core. Figures whose tool is missing (valgrind,
# stress-ng, PipeWire) are shown as "-".
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd) || exit 2
baseline=""
[ $# -ge 2 ] && { baseline=$(cd "$2" && pwd) || exit 2; }
minutes=${MINUTES:-10}
rt_seconds=${RT_SECONDS:-20}
load_seconds=${LOAD_SECONDS:-30}
pw_runs=${PW_RUNS:-20}

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/tvplay-figures.XXXXXX") || exit 1
stress_pid=""
cleanup() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
builds=("$build")
[ -n "$baseline" ] && builds+=("$baseline")

# tvplay on machine file $2 with keys $3 and the .WAV file $4, from build $1.
run_tvplay() {
  printf '%s' "$3" | TONEVALE="$root/examples" TONEVALE_MACHINE="$2" "$1/tvplay" "$4" >/dev/null 2>"$work/err"
}

start_load() {
  command -v stress-ng >/dev/null || return 1
  stress-ng --cpu "$(nproc)" --timeout 3600 >/dev/null 2>&1 &
  stress_pid=$!
  sleep 1
}

stop_load() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null
  stress_pid=""
}

# ---- the virtual render against cp ------------------------------------------------

"$build/mkwav" "$work/long.wav" --rate 48000 --bits 16 --channels 2 --ms $((minutes * 60000)) --pattern chime >/dev/null ||
  exit 1
cp_best=""
for _ in 1 2 3; do
  t0=$(now)
  cp "$work/long.wav" "$work/copy.wav"
  t1=$(now)
  rm -f "$work/copy.wav"
  t=$(calc "$t1 - $t0" 4)
  [ -z "$cp_best" ] || awk "BEGIN { exit !($t < $cp_best) }" && cp_best=$t
done
declare -A render_ratio render_speed
# Best of three, alternating between the builds, as for cp: one render is
# a fraction of a second, and a neighbour's burst can double it.
declare -A render_best
printf 'Clock=virtual\nOutput=wav:%s/render.wav\n' "$work" >"$work/virtual.ini"
for _ in 1 2 3; do
  for b in "${builds[@]}"; do
    t0=$(now)
    run_tvplay "$b" "$work/virtual.ini" p "$work/long.wav"
    t1=$(now)
    rm -f "$work/render.wav"
    t=$(calc "$t1 - $t0" 4)
    [ -z "${render_best[$b]:-}" ] || awk "BEGIN { exit !($t < ${render_best[$b]}) }" && render_best[$b]=$t
  done
done
for b in "${builds[@]}"; do
  t=${render_best[$b]}
  render_ratio[$b]=$(calc "$t / $cp_best" 1)
  render_speed[$b]=$(calc "$minutes * 60 / $t" 0)
done

# ---- a real-time play: CPU and the device thread's wake-ups ------------------------

"$build/mkwav" "$work/rt.wav" --rate 48000 --bits 16 --channels 2 --ms $((rt_seconds * 1000)) --pattern chime >/dev/null
declare -A rt_cpu rt_wakeups
for b in "${builds[@]}"; do
  printf 'Clock=realtime\nOutput=null\n' >"$work/rt.ini"
  printf p | TONEVALE="$root/examples" TONEVALE_MACHINE="$work/rt.ini" "$b/tvplay" "$work/rt.wav" >/dev/null 2>&1 &
  pid=$!
  start=$(now)
  # Sampled until the play ends: the CPU time of all its threads (the
  # scheduler's count, in ns), and the wake-ups of the threads other than
  # the main line, which with null output is the device thread alone.
  cpu_ns=0 first="" first_t="" last="" last_t=""
  while kill -0 "$pid" 2>/dev/null; do
    n=0 c=0
    for task in /proc/"$pid"/task/*; do
      read -r ns _ <"$task/schedstat" 2>/dev/null && c=$((c + ns))
      [ "$task" = "/proc/$pid/task/$pid" ] && continue
      v=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null)
      n=$((n + ${v:-0}))
    done
    t=$(now)
    [ "$c" -gt 0 ] && cpu_ns=$c cpu_t=$t
    if [ "$n" -gt 0 ]; then
      [ -z "$first" ] && { first=$n; first_t=$t; }
      last=$n last_t=$t
    fi
    sleep 0.25
  done
  wait "$pid"
  rt_cpu[$b]=$(calc "$cpu_ns / 1e9 / ($cpu_t - $start)" 4)
  rt_wakeups[$b]=-
  [ -n "$first" ] && [ "$last_t" != "$first_t" ] && rt_wakeups[$b]=$(calc "($last - $first) / ($last_t - $first_t)" 0)
done

# ---- instructions per PortRead, trace off ------------------------------------------

# The driver's open reads the board's index port 200 000 times; callgrind
# counts only inside PortRead, and the virtual clock makes the number of
# reads the same in a run with the trace on, which counts them.
declare -A port_cost
"$build/mkwav" "$work/short.wav" --rate 22050 --bits 8 --channels 1 --ms 100 --pattern chime >/dev/null
for b in "${builds[@]}"; do
  port_cost[$b]=-
  command -v valgrind >/dev/null || continue
  printf 'Clock=virtual\nOutput=null\nTrace=%s/trace\n' "$work" >"$work/count.ini"
  run_tvplay "$b" "$work/count.ini" x "$work/short.wav"
  reads=$(grep -c ' in ' "$work/trace")
  printf 'Clock=virtual\nOutput=null\n' >"$work/quiet.ini"
  printf x | TONEVALE="$root/examples" TONEVALE_MACHINE="$work/quiet.ini" \
    valgrind --tool=callgrind --toggle-collect='PortRead*' --callgrind-out-file="$work/cg.out" \
    "$b/tvplay" "$work/short.wav" >/dev/null 2>&1
  ir=$(awk '/^summary:/ { print $2 }' "$work/cg.out")
  [ -n "$ir" ] && [ "$reads" -gt 0 ] && port_cost[$b]=$(calc "$ir / $reads" 0)
done

# ---- under load: interrupt lateness, frames lost or repeated ------------------------

declare -A late_p99 lost
"$build/wavcheck" make-count "$work/count.wav" --frames $((load_seconds * 48000)) >/dev/null
for b in "${builds[@]}"; do
  late_p99[$b]=- lost[$b]=-
  start_load || continue
  printf 'Clock=realtime\nOutput=wav:%s/load.wav\nTrace=%s/load.trace\n' "$work" "$work" >"$work/load.ini"
  run_tvplay "$b" "$work/load.ini" p "$work/count.wav"
  stop_load
  late_p99[$b]=$("$build/tvbench" lateness "$work/load.trace" | sed -n 's/.*p99 \([0-9.]*\) ms.*/\1 ms/p')
  if result=$("$build/wavcheck" count "$work/load.wav" --frames $((load_seconds * 48000))); then
    lost[$b]=0
  else
    lost[$b]=$(sed 's/.*: //' <<<"$result")
  fi
done

# ---- the PipeWire counting test under load ------------------------------------------

declare -A pw_passed
for b in "${builds[@]}"; do
  pw_passed[$b]=-
  [ "$pw_runs" -gt 0 ] && command -v pipewire >/dev/null || continue
  start_load || continue
  ok=0
  for _ in $(seq "$pw_runs"); do
    out=$(bash "$root/scripts/pipewire_test.sh" "$b" 2>&1)
    grep -q 'PASS count:' <<<"$out" && ok=$((ok + 1))
  done
  stop_load
  pw_passed[$b]="$ok of $pw_runs"
done

# ---- the table ----------------------------------------------------------------------

row() {
  local name=$1 bar=$2 goal=$3
  shift 3
  local -n values=$1
  if [ -n "$baseline" ]; then
    printf '%-58s %14s %14s   %-9s %s\n' "$name" "${values[$baseline]}" "${values[$build]}" "$bar" "$goal"
  else
    printf '%-58s %14s   %-9s %s\n' "$name" "${values[$build]}" "$bar" "$goal"
  fi
}
echo "48000 Hz 16-bit stereo; cp of the ${minutes}-minute file: $cp_best s"
if [ -n "$baseline" ]; then
  printf '%-58s %14s %14s   %-9s %s\n' "Figure" "baseline" "this build" "Bar" "Goal"
else
  printf '%-58s %14s   %-9s %s\n' "Figure" "this build" "Bar" "Goal"
fi
row "virtual render of $minutes min to wav: / cp of the same file" "<= 3" "<= 1.5" render_ratio
row "virtual render, times real time" ">= 2000" ">= 4000" render_speed
row "real-time CPU seconds per audio second, Output=null" "<= 0.01" "<= 0.003" rt_cpu
row "device-thread wake-ups per second while playing" "<= 300" "<= 100" rt_wakeups
row "instructions per emulated PortRead, trace off" "<= 80" "<= 30" port_cost
row "interrupt lateness p99, ${load_seconds} s under stress-ng --cpu" "<= 2 ms" "<= 0.5 ms" late_p99
row "frames lost or repeated in that run" "0" "0" lost
row "PipeWire counting test under stress-ng --cpu, passed" "all" "all" pw_passed
