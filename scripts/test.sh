#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite twice: a Release build and
# one with AddressSanitizer and UndefinedBehaviorSanitizer, both with warnings
# as errors. Where PipeWire is installed, the Release build also plays
# through a private sound server. The Release build also makes TVPLAY.COM and
# the DOS runtime's test program and runs both in DOSBox. Last, every fuzz
# harness runs for TVPLAY_FUZZ_SECONDS (60), all at once, and any finding
# fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)

sound_server_test() {
  if command -v pipewire >/dev/null && command -v wireplumber >/dev/null && command -v pw-record >/dev/null; then
    echo "== the audio path through a sound server"
    bash "$root/scripts/pipewire_test.sh" "$1"
  else
    echo "== no PipeWire here: the sound-server test is left out (CI installs it)"
  fi
}

dos_tests() {
  echo "== TVPLAY.COM and the DOS runtime in DOSBox"
  cmake --build "$1" --target tvplay_com dos_test_com -j"$jobs"
  bash "$root/tests/dos/run.sh" "$1"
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
  cmake -S "$root" -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  [ "$config" = plain ] && sound_server_test "$dir"
  [ "$config" = plain ] && dos_tests "$dir"
  echo "== $config tests"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600
done

echo "== fuzzing, every harness for ${TVPLAY_FUZZ_SECONDS:-60} s at once"
rm -rf "$root/build-test-fuzz"
TVPLAY_FUZZ_BUILD="$root/build-test-fuzz" bash "$root/scripts/fuzz.sh" "${TVPLAY_FUZZ_SECONDS:-60}"
