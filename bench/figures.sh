#!/usr/bin/env bash
# The performance figures, measured side by side in one run: this build's,
# that of a second build when one is named (the "before" of a change), and
# those of the programs a user would run instead (the peers), each figure
# printed with its bar and its goal.
#
#   bench/figures.sh [BUILD] [BASELINE_BUILD]      (default BUILD: build)
#
# Every figure is measured in rounds. A round runs each contestant once
# (this build, the baseline, the peers), in an order that turns by one
# place from round to round, and gives one value per contestant (a ratio
# between two runs of the same round, where the figure is a ratio); the
# figure is the median over the rounds. Instruction counts (callgrind) are
# exact and taken once.
#
# Knobs, in the environment:
#   ROUNDS        rounds of each figure, 5 or more (5)
#   MINUTES       length of the render, against cp and sox (10)
#   RT_SECONDS    length of each real-time play, 2 or more (10); each
#                 contestant also plays 1 s in the same round, and the
#                 figures are per audio second beyond it, so that the fixed
#                 cost of starting and ending is counted once, apart
#   LOAD_SECONDS  length of each play under load (10)
#   COM_MILLIONS  instructions of the compute-bound .COM, in millions (1000)
#   PW_RUNS       runs of the PipeWire counting test under load (10; 0: none)
#   FIGURES       the groups to measure, of: render realtime portread tvdos
#                 compute load pipewire (all of them)
# A quick look, in about three minutes on three cores:
#   ROUNDS=5 MINUTES=2 RT_SECONDS=3 LOAD_SECONDS=3 COM_MILLIONS=100 PW_RUNS=0
#
# Under load means stress-ng --cpu on every core this script may use: run it
# under taskset to keep both to some. The peers and tools (Debian: pv, sox,
# alsa-utils, dosbox, stress-ng, valgrind) are used where installed; a
# figure that needs a missing one shows "-".
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd) || exit 2
builds=("$build")
baseline=""
if [ $# -ge 2 ]; then
  baseline=$(cd "$2" && pwd) || exit 2
  builds+=("$baseline")
fi
named=()  # the builds as contestants: b0 this one, b1 the baseline
for i in "${!builds[@]}"; do named+=("b$i"); done
name_of() { [ "$1" = b0 ] && echo "this build" || echo "baseline"; }
dir_of() { echo "${builds[${1#b}]}"; }
# A copy of a build's program, made once, that the timed runs start: the very
# same tvdos has run 40 % slower from the folder it was linked in than from a
# copy, so each build's program is timed from a copy made the same way.
copy_of() {
  local to=$work/bin/$1
  [ -x "$to/$2" ] || { mkdir -p "$to" && cp "$(dir_of "$1")/$2" "$to/$2"; } || return
  echo "$to/$2"
}

knob() {
  local name=$1 default=$2 low=$3 value
  value=${!name:-$default}
  if ! [[ $value =~ ^[0-9]+$ ]] || [ "$value" -lt "$low" ]; then
    echo "figures.sh: $name is a whole number from $low, not \"$value\"" >&2
    exit 2
  fi
  echo "$value"
}
rounds=$(knob ROUNDS 5 5) || exit 2
minutes=$(knob MINUTES 10 1) || exit 2
rt_seconds=$(knob RT_SECONDS 10 2) || exit 2
load_seconds=$(knob LOAD_SECONDS 10 1) || exit 2
com_millions=$(knob COM_MILLIONS 1000 1) || exit 2
pw_runs=$(knob PW_RUNS 10 0) || exit 2
all_groups="render realtime portread tvdos compute load pipewire"
groups=" ${FIGURES:-$all_groups} "
groups=${groups//,/ }
for g in $groups; do
  [[ " $all_groups " == *" $g "* ]] || {
    echo "figures.sh: FIGURES names $g, not one of: $all_groups" >&2
    exit 2
  }
done
wanted() { [[ $groups == *" $1 "* ]]; }

tvbench=$build/tvbench
for tool in tvbench mkwav wavcheck; do
  [ -x "$build/$tool" ] || {
    echo "figures.sh: $build/$tool is missing (build it first)" >&2
    exit 2
  }
done

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/tvplay-figures.XXXXXX") || exit 1
stress_pid=""
cleanup() {
  stop_load
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
has() { command -v "$1" >/dev/null; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

# ---- measuring a run ----------------------------------------------------------------

# measure REPORT CMD...: CMD (a lone "|" argument makes a pipeline) under
# tvbench measure, its output to $work/out and $work/err, the report (the
# wall time; each process's CPU seconds, wake-ups and policy) in REPORT.
measure() {
  local report=$1
  shift
  "$tvbench" measure --output "$report" "$@" >"$work/out" 2>"$work/err"
}
wall_of() { awk '$1 == "wall" { print $2 }' "$1"; }
cpu_of() { awk '$1 == "process" { s += $3 } END { printf "%.6f", s }' "$1"; }
wakeups_of() { awk '$1 == "process" { s += $4 } END { print s + 0 }' "$1"; }
policy_of() {
  awk '$1 == "process" && $5 == "realtime" { r = 1 } $1 == "process" && $5 == "short-slice" { s = 1 }
    END { print r ? "realtime" : s ? "short-slice" : "ordinary" }' "$1"
}
# The wake-ups of the first process's main thread, and of its other threads.
main_wakeups_of() { awk '$1 == "process" { sub(/.*main=/, ""); print $1 + 0; exit }' "$1"; }
other_wakeups_of() {
  awk '$1 == "process" { for (i = 7; i <= NF; ++i) { sub(/.*=/, "", $i); s += $i }; print s + 0; exit }' "$1"
}

# tvplay on machine file $2, keys $3 and the .WAV file $4 from build $1, measured into $5.
measure_tvplay() {
  printf '%s' "$3" | TONEVALE="$root/examples" TONEVALE_MACHINE="$2" measure "$5" "$1/tvplay" "$4"
}

start_load() {
  has stress-ng || return 1
  stress-ng --cpu "$(nproc)" --timeout 3600 >/dev/null 2>&1 &
  stress_pid=$!
  sleep 1
}
stop_load() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null
  stress_pid=""
}

# ---- rounds and medians -------------------------------------------------------------

declare -A sample      # sample[WHAT:CONTESTANT:ROUND]: one round's value
declare -A value       # value[FIGURE:BUILD]: the figure, b0 this build, b1 the baseline
declare -A peers       # peers[FIGURE]: the peers' values, as text
declare -A peer_value  # peer_value[FIGURE:PEER], for the verdict
details=()             # lines printed under the table
detail() { details+=("$*"); }

# in_turn ROUND ITEM...: the items, turned left by ROUND places.
in_turn() {
  local r=$1
  shift
  local items=("$@") i
  for ((i = 0; i < ${#items[@]}; ++i)); do echo "${items[$(((i + r) % ${#items[@]}))]}"; done
}

# rounds_of RUNNER CONTESTANT...: RUNNER CONTESTANT ROUND for every
# contestant in every round, in turn; a runner that fails has noted nothing.
rounds_of() {
  local runner=$1 r c
  shift
  for ((r = 0; r < rounds; ++r)); do
    for c in $(in_turn "$r" "$@"); do
      "$runner" "$c" "$r" || echo "figures.sh: $c failed in round $((r + 1)): $(tail -1 "$work/err")" >&2
    done
  done
}

# The median of the numbers given; "-" when there are none.
median() {
  printf '%s\n' "$@" | grep -E '^-?[0-9.]+(e[-+]?[0-9]+)?$' | sort -g |
    awk '{ v[NR] = $1 } END { if (!NR) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
shown() { [ "$1" = - ] && echo - || calc "$1" "$2"; }

# median_of WHAT CONTESTANT DECIMALS: the median of its rounds' values.
median_of() {
  local out=() r
  for ((r = 0; r < rounds; ++r)); do out+=("${sample[$1:$2:$r]:-}"); done
  shown "$(median "${out[@]}")" "$3"
}

# ratio_of WHAT A B DECIMALS: the median over the rounds of A's value over
# B's in the same round.
ratio_of() {
  local out=() r
  for ((r = 0; r < rounds; ++r)); do
    [ -n "${sample[$1:$2:$r]:-}" ] && [ -n "${sample[$1:$3:$r]:-}" ] &&
      out+=("$(calc "${sample[$1:$2:$r]} / ${sample[$1:$3:$r]}" 6)")
  done
  shown "$(median "${out[@]}")" "$4"
}

# sum_of WHAT CONTESTANT: the sum of its rounds' values, and how many there were.
sum_of() {
  local total=0 runs=0 r v
  for ((r = 0; r < rounds; ++r)); do
    v=${sample[$1:$2:$r]:-}
    [ -n "$v" ] || continue
    total=$((total + v))
    runs=$((runs + 1))
  done
  echo "$total $runs"
}

# ---- the virtual render against cp and sox ------------------------------------------

render_run() {
  rm -f "$work/copy.wav" "$work/render.wav"
  case $1 in
    cp) measure "$work/m" cp "$work/long.wav" "$work/copy.wav" ;;
    sox) measure "$work/m" sox "$work/long.wav" "$work/copy.wav" ;;
    *) measure_tvplay "$(dir_of "$1")" "$work/virtual.ini" p "$work/long.wav" "$work/m" ;;
  esac || return
  sample[render:$1:$2]=$(wall_of "$work/m")
}

render_figures() {
  "$build/mkwav" "$work/long.wav" --rate 48000 --bits 16 --channels 2 --ms $((minutes * 60000)) \
    --pattern chime >/dev/null || return
  printf 'Clock=virtual\nOutput=wav:%s/render.wav\n' "$work" >"$work/virtual.ini"
  local contestants=(cp "${named[@]}") b
  has sox && contestants+=(sox)
  rounds_of render_run "${contestants[@]}"
  rm -f "$work/copy.wav" "$work/render.wav" "$work/long.wav"
  for b in "${named[@]}"; do
    value[render:$b]=$(ratio_of render "$b" cp 2)
    local t
    t=$(median_of render "$b" 6)
    [ "$t" = - ] || value[speed:$b]=$(calc "$minutes * 60 / $t" 0)
  done
  has sox && peers[render]="sox in.wav out.wav $(ratio_of render sox cp 2) x cp"
  detail "render: cp of the ${minutes}-minute 48000 Hz 16-bit stereo file took $(median_of render cp 4) s"
}

# ---- a real-time play with null output, and the peers' -------------------------------

# A pipeline paced as a real-time play, in the array pipeline: pv sends the
# file $2 at 48000 frames of 4 bytes a second to the peer $1 that consumes it
# (aplay's and sox's null outputs would take it at once).
peer_pipeline() {
  pipeline=(pv -q -L 192000 "$2" "|")
  case $1 in
    pv+sox) pipeline+=(sox -q -t wav - -t raw /dev/null) ;;
    pv+aplay) pipeline+=(aplay -q -D null -t wav) ;;
  esac
}
peer_label() {
  case $1 in
    pv+sox) echo "pv -L 192000 | sox -t raw /dev/null" ;;
    pv+aplay) echo "pv -L 192000 | aplay -D null" ;;
  esac
}

# A play of 1 s and one of RT_SECONDS: the figures are per audio second
# beyond the first, and what is left of the first is the fixed cost.
realtime_run() {
  local c=$1 r=$2 len
  for len in 1 "$rt_seconds"; do
    case $c in
      b*) measure_tvplay "$(dir_of "$c")" "$work/rt.ini" p "$work/rt$len.wav" "$work/m$len" ;;
      *) peer_pipeline "$c" "$work/rt$len.wav" && measure "$work/m$len" "${pipeline[@]}" </dev/null ;;
    esac || return
  done
  local short=$work/m1 long=$work/m$rt_seconds span=$((rt_seconds - 1)) cpu wake name rate
  cpu=$(calc "($(cpu_of "$long") - $(cpu_of "$short")) / $span" 6)
  wake=$(calc "($(wakeups_of "$long") - $(wakeups_of "$short")) / $span" 2)
  sample[rtcpu:$c:$r]=$cpu
  sample[wakeups:$c:$r]=$wake
  sample[fixed_cpu:$c:$r]=$(calc "($(cpu_of "$short") - $cpu) * 1000" 2)
  sample[fixed_wake:$c:$r]=$(calc "$(wakeups_of "$short") - $wake" 1)
  sample[main_wake:$c:$r]=$(calc "($(main_wakeups_of "$long") - $(main_wakeups_of "$short")) / $span" 2)
  sample[other_wake:$c:$r]=$(calc "($(other_wakeups_of "$long") - $(other_wakeups_of "$short")) / $span" 2)
  # each process's own, for a pipeline
  while read -r name rate; do
    sample[wake_$name:$c:$r]=$rate
  done < <(awk -v span="$span" 'FNR == 1 { ++f }
    $1 == "process" { if (f == 1) a[$2] = $4; else print $2, ($4 - a[$2]) / span }' "$short" "$long")
}

realtime_figures() {
  local len c b name
  for len in 1 "$rt_seconds"; do
    "$build/mkwav" "$work/rt$len.wav" --rate 48000 --bits 16 --channels 2 --ms $((len * 1000)) \
      --pattern chime >/dev/null || return
  done
  printf 'Clock=realtime\nOutput=null\n' >"$work/rt.ini"
  local others=()
  has pv && has sox && others+=(pv+sox)
  has pv && has aplay && others+=(pv+aplay)
  rounds_of realtime_run "${named[@]}" "${others[@]}"
  for b in "${named[@]}"; do
    value[rtcpu:$b]=$(median_of rtcpu "$b" 4)
    value[wakeups:$b]=$(median_of wakeups "$b" 0)
    detail "real time, $(name_of "$b"): wake-ups per audio s: main thread $(median_of main_wake "$b" 0)," \
      "the others $(median_of other_wake "$b" 0); starting and ending: $(median_of fixed_cpu "$b" 1) ms CPU," \
      "$(median_of fixed_wake "$b" 0) wake-ups"
  done
  local cpu_text=() wake_text=()
  for c in "${others[@]}"; do
    peer_value[rtcpu:$c]=$(median_of rtcpu "$c" 4)
    cpu_text+=("$(peer_label "$c") ${peer_value[rtcpu:$c]}")
    local each=()
    for name in ${c//+/ }; do each+=("$name $(median_of "wake_$name" "$c" 0)"); done
    wake_text+=("$c $(median_of wakeups "$c" 0) (${each[0]}, ${each[1]})")
  done
  peers[rtcpu]=$(joined "${cpu_text[@]}")
  peers[wakeups]=$(joined "${wake_text[@]}")
}
joined() {
  local text="" item
  for item in "$@"; do text+="${text:+; }$item"; done
  echo "$text"
}

# ---- instructions per PortRead over a whole play -------------------------------------

# callgrind counts inside PortRead; the virtual clock makes the number of
# reads the same in a run with the trace on, which counts them. A play
# ("p") and a run that opens and closes the driver without one ("x") tell
# the driver's open, 200 000 reads of its settle delay, from the rest.
portread_count() {
  local dir=$1 keys=$2 wav=$root/examples/tst8s22.wav
  measure_tvplay "$dir" "$work/count.ini" "$keys" "$wav" "$work/m" || return
  reads=$(grep -c ' in ' "$work/trace")
  printf '%s' "$keys" | TONEVALE="$root/examples" TONEVALE_MACHINE="$work/quiet.ini" \
    valgrind --tool=callgrind --toggle-collect='PortRead*' --callgrind-out-file="$work/cg.out" \
    "$dir/tvplay" "$wav" >/dev/null 2>"$work/err" || return
  instructions=$(awk '/^summary:/ { print $2 }' "$work/cg.out")
  [ -n "$instructions" ] && [ "$reads" -gt 0 ]
}

portread_figures() {
  has valgrind || return
  printf 'Clock=virtual\nOutput=null\nTrace=%s/trace\n' "$work" >"$work/count.ini"
  printf 'Clock=virtual\nOutput=null\n' >"$work/quiet.ini"
  local b reads instructions play_reads play_instructions
  for b in "${named[@]}"; do
    portread_count "$(dir_of "$b")" p || continue
    play_reads=$reads play_instructions=$instructions
    value[portread:$b]=$(calc "$instructions / $reads" 1)
    portread_count "$(dir_of "$b")" x && [ "$play_reads" -gt "$reads" ] &&
      detail "PortRead, $(name_of "$b"): $play_reads reads in the play of tst8s22.wav; the" \
        "$((play_reads - reads)) outside the driver's open and close take" \
        "$(calc "($play_instructions - $instructions) / ($play_reads - $reads)" 1) instructions each"
  done
}

# ---- TVPLAY.COM under tvdos against the host build -----------------------------------

# Three plays of the example, as a user at the prompt would.
tvdos_run() {
  local d tvplay tvdos
  d=$(dir_of "${1%:*}")
  tvplay=$(copy_of "${1%:*}" tvplay) && tvdos=$(copy_of "${1%:*}" tvdos) || return
  case $1 in
    *:host) (cd "$root/examples" && printf ppp | TONEVALE=. TONEVALE_MACHINE="$work/quiet.ini" \
      measure "$work/m" "$tvplay" tst8s22.wav) ;;
    *:dos) (cd "$root/examples" && printf ppp | TONEVALE=. TONEVALE_MACHINE="$work/quiet.ini" \
      measure "$work/m" "$tvdos" --drive . "$d/TVPLAY.COM" tst8s22.wav) ;;
    *:dosoff) (cd "$root/examples" && printf ppp | TONEVALE=. TONEVALE_MACHINE="$work/unchecked.ini" \
      measure "$work/m" "$tvdos" --drive . "$d/TVPLAY.COM" tst8s22.wav) ;;
  esac || return
  sample[tvdos:$1:$2]=$(wall_of "$work/m")
}

tvdos_figures() {
  # A report, so that the checker runs: without one its findings would show
  # nowhere, and it is off.
  printf 'Clock=virtual\nOutput=null\nReport=%s/quiet.report\n' "$work" >"$work/quiet.ini"
  printf 'Clock=virtual\nOutput=null\nCheck=off\n' >"$work/unchecked.ini"
  local contestants=() b
  for b in "${named[@]}"; do
    [ -x "$(dir_of "$b")/tvdos" ] && [ -f "$(dir_of "$b")/TVPLAY.COM" ] && contestants+=("$b:host" "$b:dos" "$b:dosoff")
  done
  [ ${#contestants[@]} -gt 0 ] || return
  rounds_of tvdos_run "${contestants[@]}"
  for b in "${named[@]}"; do
    value[tvdos:$b]=$(ratio_of tvdos "$b:dos" "$b:host" 2)
    value[tvdos_check:$b]=$(ratio_of tvdos "$b:dos" "$b:dosoff" 2)
    [ "${value[tvdos:$b]}" = - ] && continue
    detail "tvdos play, $(name_of "$b"): three plays of tst8s22.wav, virtual clock, null output:" \
      "host build $(median_of tvdos "$b:host" 4) s, TVPLAY.COM on tvdos $(median_of tvdos "$b:dos" 4) s," \
      "the same with Check=off $(median_of tvdos "$b:dosoff" 4) s"
  done
}

# ---- a compute-bound .COM under tvdos and DOSBox --------------------------------------

# Runs $1.COM of $work/com in DOSBox with core $2, cycles=max, no display or
# sound, measured into $3.
measure_dosbox() {
  cat >"$work/dosbox.conf" <<EOF
[sdl]
fullscreen=false
output=surface
[dosbox]
memsize=16
[cpu]
core=$2
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
mount c "$work/com"
c:
$1
exit
EOF
  mkdir -p "$work/home"
  HOME=$work/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    measure "$3" dosbox -conf "$work/dosbox.conf" </dev/null
}

# The loop, and a program that only ends (what starting and ending cost).
compute_run() {
  local prog
  for prog in EMPTY LOOP; do
    case $1 in
      b*) TONEVALE_MACHINE="$work/quiet.ini" measure "$work/m" "$(copy_of "$1" tvdos)" --drive "$work/com" \
        "$work/com/$prog.COM" </dev/null ;;
      *) measure_dosbox "$prog" "$1" "$work/m" ;;
    esac || return
    sample[$prog:$1:$2]=$(wall_of "$work/m")
  done
}

compute_figures() {
  [ -x "$build/tvdos_bench" ] || return
  mkdir -p "$work/com"
  "$build/tvdos_bench" com "$work/com/LOOP.COM" "$com_millions" || return
  printf '\xcd\x20' >"$work/com/EMPTY.COM"  # INT 20h
  printf 'Clock=virtual\nOutput=null\n' >"$work/quiet.ini"
  local contestants=() b c
  for b in "${named[@]}"; do [ -x "$(dir_of "$b")/tvdos" ] && contestants+=("$b"); done
  [ ${#contestants[@]} -gt 0 ] || return
  has dosbox && contestants+=(dynamic normal)
  rounds_of compute_run "${contestants[@]}"
  if has dosbox; then
    for b in "${named[@]}"; do
      value[compute:$b]=$(ratio_of LOOP "$b" dynamic 2)
      peers[compute]="${peers[compute]:+${peers[compute]}; }$(name_of "$b") / DOSBox core=normal $(ratio_of LOOP "$b" normal 2)"
    done
  fi
  detail "compute-bound .COM, $com_millions million instructions that load, store and push (tvdos: virtual clock):"
  for c in "${contestants[@]}"; do
    local loop empty label
    loop=$(median_of LOOP "$c" 3) empty=$(median_of EMPTY "$c" 3)
    [ "$loop" = - ] && continue
    case $c in b*) label="tvdos, $(name_of "$c")" ;; *) label="DOSBox $c core" ;; esac
    detail "  $label $loop s, of which starting and ending $empty s:" \
      "$(calc "$com_millions / ($loop - $empty)" 0) million instructions per s"
  done
}

# ---- under load: interrupt lateness, frames lost or repeated -------------------------

# The words that run a command as an ordinary user without real-time
# priority, the figure a desktop user gets: as root, the user nobody; either
# way no real-time priority may be raised.
ordinary_user=(prlimit --rtprio=0)
[ "$(id -u)" -eq 0 ] && ordinary_user+=(setpriv --reuid=65534 --regid=65534 --clear-groups)
declare -A load_policies load_fault

load_run() {
  local c=$1 r=$2 d=$work/user/$2-${1/:/-} as=()
  [[ $c == *:user ]] && as=("${ordinary_user[@]}")
  printf 'Clock=realtime\nOutput=wav:%s.wav\nTrace=%s.trace\n' "$d" "$d" >"$d.ini"
  chmod a+r "$d.ini"
  printf p | TONEVALE="$root/examples" TONEVALE_MACHINE="$d.ini" measure "$work/m" "${as[@]}" \
    "$(dir_of "${c%:*}")/tvplay" "$work/count.wav" || return
  load_policies[$c]+=" $(policy_of "$work/m")"
  sample[late:$c:$r]=$("$tvbench" lateness "$d.trace" | sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p')
  local result
  if result=$("$build/wavcheck" count "$d.wav" --frames "$frames"); then
    sample[faulty:$c:$r]=0
  else
    sample[faulty:$c:$r]=1
    [ -n "${load_fault[$c]:-}" ] || load_fault[$c]=${result#FAIL count: }
  fi
  rm -f "$d.wav" "$d.trace"
}

load_figures() {
  has stress-ng || return
  frames=$((load_seconds * 48000))
  "$build/wavcheck" make-count "$work/count.wav" --frames "$frames" >/dev/null || return
  # What the ordinary user reads and writes.
  chmod a+r "$work/count.wav"
  chmod 711 "$work"
  mkdir -m 1777 "$work/user"
  local contestants=() b c kind
  for b in "${named[@]}"; do contestants+=("$b:rt" "$b:user"); done
  start_load || return
  rounds_of load_run "${contestants[@]}"
  stop_load
  for c in "${contestants[@]}"; do
    b=${c%:*} kind=${c#*:}
    value[late_$kind:$b]=$(median_of late "$c" 3)
    local faulty runs seen
    read -r faulty runs <<<"$(sum_of faulty "$c")"
    [ "$runs" -gt 0 ] && value[lost_$kind:$b]=$faulty
    seen=$(tr ' ' '\n' <<<"${load_policies[$c]:-}" | grep . | sort | uniq -c | awk '{ printf "%s%s %s", n++ ? ", " : "", $1, $2 }')
    local fault=""
    [ -z "${load_fault[$c]:-}" ] || fault="; the first fault: ${load_fault[$c]}"
    detail "under load, $(name_of "$b"), $kind: the policies of the $runs runs: ${seen:-none}$fault"
  done
}

# ---- the PipeWire counting test under load -------------------------------------------

pipewire_figures() {
  [ "$pw_runs" -gt 0 ] && has pipewire || return
  local b ok
  for b in "${named[@]}"; do
    start_load || return
    ok=0
    for _ in $(seq "$pw_runs"); do
      bash "$root/scripts/pipewire_test.sh" "$(dir_of "$b")" >"$work/pw.log" 2>&1 </dev/null
      grep -q 'PASS count:' "$work/pw.log" && ok=$((ok + 1))
    done
    stop_load
    value[pipewire:$b]="$ok of $pw_runs"
  done
}

# ---- the table ------------------------------------------------------------------------

# meets VALUE LE|GE LIMIT
meets() {
  local cmp='<='
  [ "$2" = GE ] && cmp='>='
  awk "BEGIN { exit !($1 $cmp $3) }"
}

# verdict FIGURE LE|GE BAR GOAL [PEER_FIGURE]: how this build's value stands;
# the goal of a figure with peers is also to be below each of them.
verdict() {
  local v=${value[$1:b0]:--} op=$2 bar=$3 goal=$4 peer
  [[ $v =~ ^[0-9.]+$ ]] || return
  if meets "$v" "$op" "$goal"; then
    for peer in "${!peer_value[@]}"; do
      [[ $peer == "${5:-}":* ]] || continue
      [[ ${peer_value[$peer]} =~ ^[0-9.]+$ ]] && ! meets "$v" LE "${peer_value[$peer]}" && {
        echo "bar met, not below ${peer#*:}"
        return
      }
    done
    echo "goal met"
  elif meets "$v" "$op" "$bar"; then
    echo "bar met"
  else
    echo "bar missed"
  fi
}

columns() {
  if [ ${#builds[@]} -gt 1 ]; then
    printf '%-56s %11s %11s  %-9s %-21s %s\n' "$@"
  else
    printf '%-56s %11s  %-9s %-21s %s\n' "$1" "${@:3}"
  fi
}

# row GROUP FIGURE NAME BAR_TEXT GOAL_TEXT [LE|GE BAR GOAL [PEER_FIGURE]]:
# the figure's line, when its group was measured.
row() {
  wanted "$1" || return 0
  local id=$2 name=$3 bar_text=$4 goal_text=$5 mark=""
  [ $# -ge 8 ] && mark=$(verdict "$id" "$6" "$7" "$8" "${9:-}")
  columns "$name" "${value[$id:b1]:--}" "${value[$id:b0]:--}" "$bar_text" "$goal_text" "$mark"
  [ -z "${peers[$id]:-}" ] || echo "    peers in this run: ${peers[$id]}"
}

echo "figures.sh: $(nproc) cores; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for g in $all_groups; do wanted "$g" && "${g}_figures"; done
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "Medians of $rounds rounds. This build: $build${baseline:+; baseline: $baseline}"
columns "Figure" "baseline" "this build" "Bar" "Goal" ""
row realtime rtcpu "real-time play, Output=null, CPU s per audio s" "<= 0.004" "<= 0.002, below both" \
  LE 0.004 0.002 rtcpu
row realtime wakeups "process wake-ups per audio s (all threads)" "<= 75" "<= 40" LE 75 40
row portread portread "instructions per emulated PortRead, whole play" "<= 35" "<= 25" LE 35 25
row tvdos tvdos "tvdos play of TVPLAY.COM / the host build's same play" "<= 3" "<= 1.5" LE 3 1.5
row tvdos tvdos_check "  the same play, checker on / Check=off" "<= 1.5" "<= 1.5" LE 1.5 1.5
row compute compute "tvdos, ${com_millions}M-instruction .COM / DOSBox dynamic" "<= 1.0" "<= 0.5" LE 1.0 0.5
row render render "${minutes}-min render / cp" "<= 1.8" "<= 1.5" LE 1.8 1.5
row render speed "render, times real time" ">= 2000" ">= 4000" GE 2000 4000
row load late_rt "lateness p99 in ms, ${load_seconds} s under stress-ng, real-time" "<= 2" "<= 0.5" LE 2 0.5
row load lost_rt "  runs of those with frames lost or repeated" "0" "0" LE 0 0
row load late_user "the same as an ordinary user, no real-time priority" "<= 2" "<= 0.5" LE 2 0.5
row load lost_user "  runs of those with frames lost or repeated" "0" "0" LE 0 0
row pipewire pipewire "PipeWire counting test under stress-ng --cpu, passed" "all" "all"
echo
for line in "${details[@]}"; do echo "$line"; done
