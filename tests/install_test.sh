#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a user would: the
# programs, the manual pages (rendered without a warning) and the examples,
# from the prefix alone, in a directory outside the source tree.
#   tests/install_test.sh BUILD_DIR
set -uo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr/local
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

for f in bin/tvplay bin/mkwav bin/wavcheck bin/tvtrace share/man/man1/tvplay.1 share/man/man1/mkwav.1 \
         share/man/man1/wavcheck.1 share/man/man1/tvtrace.1 share/tvplay/TONEVALE.INI share/tvplay/tst8s22.wav \
         share/tvplay/machines/default.ini share/tvplay/boards/class2/TONEVALE.INI; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

# Every page renders without a warning, in both formatters where they are here.
linted=0
for page in "$prefix"/share/man/man1/*.1; do
  if command -v mandoc >/dev/null; then
    if ! out=$(mandoc -Tlint -Wwarning "$page" 2>&1) || [ -n "$out" ]; then
      fail "mandoc -Tlint $(basename "$page"): $out"
    fi
    linted=1
  fi
  if command -v groff >/dev/null; then
    out=$(groff -man -Tutf8 -wall -z "$page" 2>&1)
    [ -z "$out" ] || fail "groff -wall $(basename "$page"): $out"
    linted=1
  fi
done
[ "$linted" = 1 ] || fail "neither mandoc nor groff is installed: the manual pages were not checked"

# The programs from the prefix, run elsewhere: PATH and the share directory only.
share=$prefix/share/tvplay
work=$scratch/work
mkdir -p "$work"
cd "$work" || exit 1
export PATH=$prefix/bin:/usr/bin:/bin
printf 'Clock=virtual\nOutput=wav:%s/out.wav\nReport=%s/report.txt\nTrace=%s/play.trace\n' \
  "$work" "$work" "$work" > machine.ini

out=$(printf 'ax' | TONEVALE=$share TONEVALE_MACHINE=$work/machine.ini tvplay "$share/tst8s22.wav" 2>err.txt)
status=$?
[ $status -eq 0 ] || fail "tvplay on the example exited $status: $(cat err.txt)"
case "$out" in
  *"Audio Format: stereo, 8-bit, 22050 Hz"*"Closing Tonevale Driver ..."*) ;;
  *) fail "tvplay's console text: $out" ;;
esac
[ -s out.wav ] && [ "$(stat -c %s out.wav)" -gt 44 ] || fail "no sound in out.wav"

# The built-in machine (real time), with SDL's dummy device standing in for a sound card.
out=$(printf 'x' | SDL_AUDIODRIVER=dummy TONEVALE=$share tvplay "$share/tst8s22.wav" 2>err.txt)
status=$?
[ $status -eq 0 ] || fail "tvplay on the built-in machine exited $status: $(cat err.txt)"
case "$out" in *"Stopping Digital Audio DMA ..."*) ;; *) fail "built-in machine: $out" ;; esac

{ tvtrace annotate play.trace > annotated.txt && grep -q 'codec.DATA_FORMAT = ' annotated.txt; } ||
  fail "tvtrace annotate names no codec register"
tvtrace timeline play.trace play.svg && grep -q '<svg' play.svg || fail "tvtrace timeline"

mkwav tone.wav --rate 8000 --bits 8 --ms 10 --pattern tone || fail "mkwav"
wavcheck make-count count.wav --frames 100 || fail "wavcheck make-count"
wavcheck count count.wav --frames 100 >/dev/null || fail "wavcheck count"

[ $failed -eq 0 ] && echo "install: all checks passed"
exit $failed
