#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as a user would: the
# programs, the manual pages (rendered without a warning, with the sections
# a user looks for) and the examples, from the prefix alone, in a directory
# outside the source tree. Every example of every manual page runs as
# written, with the prefix for /usr/local and a scratch directory for /tmp.
#   tests/install_test.sh BUILD_DIR HAVE_TVDOS HAVE_TVPLAY_COM   (1 or 0 each)
set -uo pipefail
build=$1
have_tvdos=${2:-0}
have_com=${3:-0}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr/local
share=$prefix/share/tvplay
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

files=(bin/tvplay bin/mkwav bin/wavcheck bin/tvtrace share/man/man1/tvplay.1 share/man/man1/mkwav.1
       share/man/man1/wavcheck.1 share/man/man1/tvtrace.1 share/tvplay/TONEVALE.INI share/tvplay/tst8s22.wav
       share/tvplay/machines/default.ini share/tvplay/boards/class2/TONEVALE.INI)
[ "$have_tvdos" = 1 ] && files+=(bin/tvdos share/man/man1/tvdos.1)
[ "$have_com" = 1 ] && files+=(share/tvplay/TVPLAY.COM)
for f in "${files[@]}"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# Where TVPLAY.COM cannot be built, the install says so and why.
if [ "$have_com" != 1 ] && ! grep -q "TVPLAY.COM is not installed: " "$scratch/install.log"; then
  fail "the install leaves TVPLAY.COM out without a word: $(tr '\n' '|' <"$scratch/install.log")"
fi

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

# The sections of every page, and what the programs that read the
# environment say of it.
section() { awk -v name="$2" '/^\.SH /{ on = (substr($0, 5) == name); next } on' "$1"; }
for page in "$prefix"/share/man/man1/*.1; do
  name=$(basename "$page" .1)
  for s in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "\.SH $s" "$page" || fail "$name(1) has no $s section"
  done
  case $name in
    tvplay|tvdos)
      for v in TONEVALE TONEVALE_MACHINE; do
        section "$page" ENVIRONMENT | grep -qx "\.B $v" || fail "$name(1)'s ENVIRONMENT does not name $v"
      done ;;
  esac
done

# The examples of a page, as files N.sh with their captions in N.txt: the
# text before each .EX block, in the shell's own characters.
extract_examples() {
  awk -v dir="$2" '
    /^\.SH / { on = ($0 == ".SH EXAMPLES"); next }
    !on { next }
    /^\.EX/ { n++; block = 1; printf "%s", caption > (dir "/" n ".txt"); caption = ""; next }
    /^\.EE/ { block = 0; next }
    block { print > (dir "/" n ".sh"); next }
    /^[^.]/ { caption = caption $0 " "; next }
    /^\.(B|I|BR|IR|RB|RI) / { sub(/^\.[A-Z]+ /, ""); caption = caption $0 " " }
  ' "$1"
  sed -i -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g' "$2"/*.sh "$2"/*.txt 2>/dev/null
  sed -i -e "s#/tmp/#$scratch/tmp/#g" -e "s#/usr/local#$prefix#g" "$2"/*.sh 2>/dev/null
}

# What the settings report says is what the caption says: the ports in it
# (NNNh), "IRQ N" and "DMA channel N", and "other ports" than 330h.
check_report() {
  local caption=$1 out=$2 what=$3 port
  grep -q "Base/MIDI Port" "$out" || return 0
  if grep -q "other ports" <<<"$caption" && grep -q "Base/MIDI Port  330h" "$out"; then
    fail "$what: \"$caption\", yet the board is at 330h"
  fi
  for port in $(grep -oE '\b[0-9A-F]{3}h\b' <<<"$caption"); do
    grep -qiE "(Base/MIDI|Wave) Port +$port" "$out" || fail "$what: no port $port in the report: $caption"
  done
  if [[ $caption =~ IRQ\ ([0-9]+) ]] && ! grep -qE "Wave IRQ +${BASH_REMATCH[1]}\b" "$out"; then
    fail "$what: the report gives another wave IRQ than the caption: $caption"
  fi
  if [[ $caption =~ DMA\ channel\ ([0-9]) ]] && ! grep -qE "DMA Channel +${BASH_REMATCH[1]}\b" "$out"; then
    fail "$what: the report gives another DMA channel than the caption: $caption"
  fi
}

# Runs example $2 of page $1 in a directory of its own, with the prefix's
# programs first on the PATH, no keys (the end of input counts as x) and
# SDL's dummy device for a sound card.
run_example() {
  local page=$1 n=$2 dir=$scratch/examples/$1 what="$1(1) example $2"
  local caption script=$dir/$n.sh
  caption=$(cat "$dir/$n.txt")
  if [ "$have_com" != 1 ] && grep -q TVPLAY.COM "$script"; then
    echo "SKIP: $what: TVPLAY.COM could not be built here"
    return
  fi
  mkdir -p "$dir/run$n" "$scratch/tmp" "$scratch/home"
  { echo 'command -v less >/dev/null || less() { cat; }'; cat "$script"; } >"$dir/run$n.sh"
  (cd "$dir/run$n" && timeout 120 env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$scratch/home" \
     SDL_AUDIODRIVER=dummy LC_ALL=C bash -eo pipefail "$dir/run$n.sh" </dev/null >"$dir/$n.out" 2>"$dir/$n.err")
  local status=$?
  if [ $status -ne 0 ]; then
    fail "$what exited $status: $(tr '\n' ' ' <"$script")-- $(cat "$dir/$n.err" "$dir/$n.out" | tail -3 | tr '\n' ' ')"
    return
  fi
  check_report "$caption" "$dir/$n.out" "$what"
  # Output=wav: files hold sound, not only a header.
  local wav
  for wav in $(grep -oE 'Output=wav:[^\\ ]+' "$script" | sed 's/^Output=wav://'); do
    [ "${wav#/}" = "$wav" ] && wav=$dir/run$n/$wav
    [ "$(stat -c %s "$wav" 2>/dev/null || echo 0)" -gt 44 ] || fail "$what: no sound in $wav"
  done
  # "byte for byte": a file it made that the examples have is the same.
  if grep -q "byte for byte" <<<"$caption"; then
    local f compared=0
    for f in "$dir/run$n"/*; do
      [ -f "$share/$(basename "$f")" ] || continue
      compared=1
      cmp -s "$f" "$share/$(basename "$f")" || fail "$what: $(basename "$f") differs from the installed one"
    done
    [ $compared = 1 ] || fail "$what: made nothing that the examples have"
  fi
}

examples=0
for page in "$prefix"/share/man/man1/*.1; do
  name=$(basename "$page" .1)
  mkdir -p "$scratch/examples/$name"
  extract_examples "$page" "$scratch/examples/$name"
  for script in "$scratch/examples/$name"/*.sh; do
    [ -e "$script" ] || continue
    run_example "$name" "$(basename "$script" .sh)"
    examples=$((examples + 1))
  done
done

# The programs from the prefix, run elsewhere: PATH and the share directory only.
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

[ $failed -eq 0 ] && echo "install: all checks passed, $examples manual page examples among them"
exit $failed
