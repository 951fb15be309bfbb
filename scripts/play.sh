#!/usr/bin/env bash
# Builds tvplay and plays the example file on the built-in default machine.
# Extra arguments go to tvplay (the first one names the .WAV file). JOBS
# (default: the number of cores) bounds the build's parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "play.sh: JOBS is a number of jobs from 1, not \"$jobs\"" >&2
  exit 2
fi
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$jobs" --target tvplay
cd "$root/examples"
TONEVALE="$root/examples" exec "$root/build/tvplay" "$@"
