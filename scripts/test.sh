#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite twice: a Release build and
# one with AddressSanitizer and UndefinedBehaviorSanitizer, both with warnings
# as errors. Where PipeWire is installed, the Release build also plays
# through a private sound server. The Release build also makes TVPLAY.COM and
# the DOS runtime's test program and runs both in DOSBox. Last, every fuzz
# harness runs for TVPLAY_FUZZ_SECONDS (60), all at once, and any finding
# fails the run.
#
# JOBS (default: the number of cores) bounds the parallel jobs of the builds
# and of the test runs. Every part runs, whatever an earlier one found; the
# last line is the verdict, which counts what each part passed and failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" || exit 1
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: JOBS is a number of jobs from 1, not \"$jobs\"" >&2
  exit 2
fi
export JOBS=$jobs
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

passed=0
failed=0
parts=()
# tally NAME PASSED FAILED
tally() {
  passed=$((passed + $2))
  failed=$((failed + $3))
  parts+=("$1 $2 of $(($2 + $3))")
}

# A part that ends with "N passed, N failed", as the DOSBox, sound-server and
# fuzzing scripts do; one that ended without it counts as one failure.
tally_from_line() {
  local line
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$2" | tail -1)
  if [ -n "$line" ]; then
    set -- "$1" "${line%% *}" "$(sed -E 's/.*, ([0-9]+) failed$/\1/' <<<"$line")"
    tally "$1" "$2" "$3"
  else
    tally "$1" 0 1
  fi
}

# ctest's summary: "100% tests passed, 0 tests failed out of 411".
tally_from_ctest() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$2" | tail -1)
  if [ -z "$line" ]; then
    tally "$1" 0 1
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  tally "$1" $((total - bad)) "$bad"
}

sound_server_test() {
  if command -v pipewire >/dev/null && command -v wireplumber >/dev/null && command -v pw-record >/dev/null; then
    echo "== the audio path through a sound server"
    bash "$root/scripts/pipewire_test.sh" "$1" | tee "$logs/pipewire.log"
    tally_from_line "sound-server runs" "$logs/pipewire.log"
  else
    echo "== no PipeWire here: the sound-server test is left out (CI installs it)"
    parts+=("sound-server runs left out")
  fi
}

dos_tests() {
  echo "== TVPLAY.COM and the DOS runtime in DOSBox"
  if cmake --build "$1" --target tvplay_com dos_test_com -j"$jobs"; then
    bash "$root/tests/dos/run.sh" "$1" | tee "$logs/dos.log"
  else
    : >"$logs/dos.log"
  fi
  tally_from_line "DOSBox checks" "$logs/dos.log"
}

for config in plain asan; do
  dir="$root/build-test-$config"
  flags=(-DTVPLAY_WERROR=ON)
  if [ "$config" = asan ]; then
    flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVPLAY_SANITIZE=ON)
  else
    flags+=(-DCMAKE_BUILD_TYPE=Release)
  fi
  rm -rf "$dir"
  echo "== $config build"
  if ! cmake -S "$root" -B "$dir" "${flags[@]}" >/dev/null || ! cmake --build "$dir" -j"$jobs"; then
    tally "$config build" 0 1
    continue
  fi
  if [ "$config" = plain ]; then
    sound_server_test "$dir"
    dos_tests "$dir"
  fi
  echo "== $config tests"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600 | tee "$logs/ctest-$config.log"
  tally_from_ctest "$config tests" "$logs/ctest-$config.log"
done

echo "== fuzzing, every harness for ${TVPLAY_FUZZ_SECONDS:-60} s at once"
rm -rf "$root/build-test-fuzz"
TVPLAY_FUZZ_BUILD="$root/build-test-fuzz" bash "$root/scripts/fuzz.sh" "${TVPLAY_FUZZ_SECONDS:-60}" |
  tee "$logs/fuzz.log"
tally_from_line "fuzzers" "$logs/fuzz.log"

summary=$(printf '%s, ' "${parts[@]}")
echo "== test.sh: $passed passed, $failed failed (${summary%, })"
[ "$failed" -eq 0 ]
