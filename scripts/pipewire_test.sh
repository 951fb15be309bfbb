#!/usr/bin/env bash
# The audio path through a real sound server: tvplay plays, on the real-time
# machine with Output=sdl, into a null sink of a private PipeWire, while the
# sink's monitor is recorded; tools/wavcheck then compares the recording with
# what was played.
#
#   scripts/pipewire_test.sh [BUILD_DIR]     (default: build; built if missing)
#
# Needs the Debian packages pipewire pipewire-bin pipewire-pulse wireplumber
# dbus-daemon. Everything runs under a private XDG_RUNTIME_DIR and HOME, and
# every process started here is stopped by its pid on the way out. KEEP=1
# keeps the work directory (recordings, logs) for a look afterwards;
# SDL_DRIVERS="pipewire" tries only that SDL audio driver (default: pulseaudio,
# then pipewire, the order in which SDL 2 itself tries them, so the test plays
# as a user's desktop does; SDL 2's own PipeWire driver drops a block now and
# then when every core is busy, through no fault of the ring that feeds it).
#
# Checks:
#   count  48000 Hz 16-bit stereo counting pattern: every frame there, in
#          order, bit for bit (no frame lost, none inserted, none altered)
#   tone   441 Hz sine, 8-bit mono at 5512.5 Hz: pitch within 0.1 % (the nudge is at most 0.03 %), length
#          within 2 %
#   nosrv  no sound server: one line on stderr, and the play goes on to the
#          null output
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "${1:-$root/build}")
tvplay=$build/tvplay
wavcheck=$build/wavcheck

passed=0
failed=0
pids=()
work=""

say() { printf 'pipewire_test: %s\n' "$*"; }
pass() { passed=$((passed + 1)); say "PASS $1"; }
fail() { failed=$((failed + 1)); say "FAIL $1"; }

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait "${pids[i]}" 2>/dev/null
  done
  # The bus daemon forked away from us: it is not our child to wait for.
  if [ -n "${bus_pid:-}" ]; then
    kill "$bus_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$bus_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -n "$work" ] && [ "${KEEP:-0}" != 1 ]; then rm -rf "$work"; fi
  [ -n "$work" ] && [ "${KEEP:-0}" = 1 ] && say "kept $work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

need_tools() {
  local missing=()
  for t in dbus-daemon pipewire wireplumber pipewire-pulse pw-cli pw-record pw-metadata; do
    command -v "$t" >/dev/null || missing+=("$t")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "missing ${missing[*]} (apt-get install pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon)"
    return 1
  fi
}

build_tools() {
  [ -x "$tvplay" ] && [ -x "$wavcheck" ] && return 0
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$build" -j"${JOBS:-$(nproc)}" --target tvplay wavcheck >/dev/null
}

# A private session: bus, server, session manager, the pulse protocol, and
# a null sink at 48000 Hz as the default output.
start_server() {
  export XDG_RUNTIME_DIR=$work/run HOME=$work/home
  export XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.state XDG_DATA_HOME=$work/home/.data
  unset PULSE_SERVER PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  local bus_info
  bus_info=$(dbus-daemon --session --fork --address="unix:path=$XDG_RUNTIME_DIR/bus" \
    --print-address=1 --print-pid=1) || { say "dbus-daemon did not start"; return 1; }
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
  bus_pid=$(sed -n 2p <<<"$bus_info")

  pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  wait_for 100 test -S "$XDG_RUNTIME_DIR/pipewire-0" || { say "pipewire did not start"; return 1; }
  wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=($!)
  # pipewire-pulse moves a pulse client's data into the graph on its main
  # loop, which runs at an ordinary priority; with every core busy it is now
  # and then held off for two cycles and the server plays a cycle of
  # silence, while tvplay's ring still holds the frames. The counting test
  # judges what tvplay delivers, so the private server's loop is kept on
  # time with a real-time policy where the host allows it, as the recorder is.
  local rt=()
  chrt -f 25 true 2>/dev/null && rt=(chrt -f 25)
  "${rt[@]}" pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
  pids+=($!)
  wait_for 100 test -S "$XDG_RUNTIME_DIR/pulse/native" || { say "pipewire-pulse did not start"; return 1; }

  pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=tvnull
      node.description="tvplay test sink" media.class=Audio/Sink object.linger=true
      audio.position=[FL FR] audio.rate=48000 }' >"$work/pw-cli.log" 2>&1 ||
    { say "no null sink: $(tail -1 "$work/pw-cli.log")"; return 1; }
  wait_for 50 sh -c 'pw-cli ls Node | grep -q "node.name = \"tvnull\""' || { say "the null sink did not appear"; return 1; }
  pw-metadata -n default 0 default.configured.audio.sink '{ "name": "tvnull" }' >/dev/null
  wait_for 50 sh -c 'pw-metadata -n default 0 default.audio.sink | grep -q tvnull' ||
    { say "the null sink did not become the default"; return 1; }
}

# Records the null sink's monitor until stop_recording. pw-record takes its
# buffers on its main loop, an ordinary thread: with every core busy it now
# and then misses a cycle and the recording loses a block that was played.
# The recorder is the instrument, so it runs under a real-time policy where
# the host allows it.
start_recording() {
  rec_file=$1
  local rt=()
  chrt -f 30 true 2>/dev/null && rt=(chrt -f 30)
  "${rt[@]}" pw-record --target tvnull -P '{ stream.capture.sink=true }' --format s16 --rate 48000 --channels 2 \
    "$rec_file" >"$rec_file.log" 2>&1 &
  rec_pid=$!
  pids+=("$rec_pid")
  # Linked and running once frames of silence arrive.
  wait_for 50 sh -c "[ \$(stat -c %s '$rec_file' 2>/dev/null || echo 0) -gt 20000 ]"
}

stop_recording() {
  sleep 0.5  # the device's last blocks
  kill -INT "$rec_pid" 2>/dev/null
  wait "$rec_pid" 2>/dev/null
}

# Plays $2 on the real-time machine through SDL driver $1: one key, then
# the end of input, which counts as 'x'.
play() {
  local driver=$1 file=$2 log=$3
  printf 'p' | SDL_AUDIODRIVER=$driver TONEVALE="$work" TONEVALE_MACHINE="$work/machine.ini" \
    timeout 60 "$tvplay" "$file" >"$log" 2>"$log.err"
}

# The first SDL driver through which tvplay reaches the server.
choose_driver() {
  "$wavcheck" make-count "$work/short.wav" --frames 4800 >/dev/null || return 1
  for d in ${SDL_DRIVERS:-pulseaudio pipewire}; do
    if play "$d" "$work/short.wav" "$work/probe-$d.log" && ! grep -q . "$work/probe-$d.log.err"; then
      driver=$d
      say "SDL audio driver: $driver"
      return 0
    fi
  done
  say "SDL reaches no audio device: $(tail -1 "$work/probe-$d.log.err")"
  return 1
}

check_played() {
  local name=$1 status=$2 log=$3
  if [ "$status" -ne 0 ]; then
    fail "$name: tvplay exited with status $status ($(tail -1 "$log.err"))"
    return 1
  fi
  if grep -q . "$log.err"; then
    fail "$name: tvplay said: $(head -1 "$log.err")"
    return 1
  fi
}

test_count() {
  local frames=192000  # 4 s
  "$wavcheck" make-count "$work/count.wav" --frames $frames || { fail "count: no pattern file"; return; }
  start_recording "$work/count-rec.wav" || { fail "count: the recorder did not start"; return; }
  play "$driver" "$work/count.wav" "$work/count.log"
  local status=$?
  stop_recording
  check_played count $status "$work/count.log" || return
  local result
  result=$("$wavcheck" count "$work/count-rec.wav" --frames $frames)
  if [ $? -eq 0 ]; then pass "$result"; else fail "${result#FAIL }"; fi
}

test_tone() {
  "$wavcheck" make-tone "$work/tone.wav" --rate 5512.5 --bits 8 --freq 441 --seconds 2 ||
    { fail "tone: no tone file"; return; }
  start_recording "$work/tone-rec.wav" || { fail "tone: the recorder did not start"; return; }
  play "$driver" "$work/tone.wav" "$work/tone.log"
  local status=$?
  stop_recording
  check_played tone $status "$work/tone.log" || return
  local result
  result=$("$wavcheck" tone "$work/tone-rec.wav" --freq 441 --seconds 2 --pitch-tolerance 0.001 \
    --length-tolerance 0.02)
  if [ $? -eq 0 ]; then pass "$result (8-bit mono at 5512.5 Hz)"; else fail "${result#FAIL } (8-bit mono at 5512.5 Hz)"; fi
}

# Without a server the machine says so once and plays on into nothing.
test_no_server() {
  mkdir -p "$work/empty-run" && chmod 700 "$work/empty-run"
  XDG_RUNTIME_DIR=$work/empty-run DBUS_SESSION_BUS_ADDRESS=unix:path=$work/empty-run/bus \
    play "$driver" "$work/short.wav" "$work/nosrv.log"
  local status=$? lines
  lines=$(grep -c . "$work/nosrv.log.err")
  if [ $status -eq 0 ] && [ "$lines" -eq 1 ] && grep -q "null output" "$work/nosrv.log.err" &&
    grep -q "Closing" "$work/nosrv.log"; then
    pass "no server: \"$(cat "$work/nosrv.log.err")\", the play went on"
  else
    fail "no server: status $status, stderr: $(tr '\n' '|' <"$work/nosrv.log.err")"
  fi
}

main() {
  need_tools || return 1
  build_tools || { say "cannot build tvplay and wavcheck in $build"; return 1; }
  local base=/dev/shm
  [ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
  work=$(mktemp -d "$base/tvplay-pw.XXXXXX") && chmod 700 "$work" || return 1
  cp "$root/examples/TONEVALE.INI" "$work/TONEVALE.INI" || return 1
  printf 'Clock=realtime\nOutput=sdl\n' >"$work/machine.ini"
  start_server || return 1
  choose_driver || return 1
  test_count
  test_tone
  test_no_server
}

main
status=$?
if [ $status -ne 0 ]; then
  say "FAIL could not set up the sound server test"
  failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
