#!/usr/bin/env bash
# Runs TVPLAY.COM and DOSTEST.COM in DOSBox, headless, and checks what they
# leave on the mounted drive: the console output byte for byte, the exit
# status through an IF ERRORLEVEL table, and port 83h (the DMA page register
# of channel 1), which shows whether detection got as far as its probe.
#
# DOSBox emulates no Tonevale board, so TVPLAY ends at "Tonevale Board Not
# Found" with status 255 in every case. The settings files name Port=7F:
# DOSBox answers the probe's reads at 81h (BasePort+2) and 83h (BasePort+4)
# with the page registers, 00 and 00, so the probe writes F5 to 83h and reads
# it back; at that read it fails. A run that leaves F5 in port 83h has
# therefore read all six keys from the settings file, and one that leaves 00
# has not got that far.
#
# Usage: tests/dos/run.sh BUILD_DIR   (after the tvplay_com and dos_test_com targets)
set -uo pipefail

build=${1:?usage: tests/dos/run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
tvplay=$build/TVPLAY.COM
dostest=$build/DOSTEST.COM
# One DOSBox session takes about a second; this bounds a hung one on a slow,
# loaded machine.
session_limit=${TVPLAY_DOSBOX_TIMEOUT:-180}
max_com_bytes=$((40 * 1024))

passed=0
failed=0
pass() {
  echo "PASS $1"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL $1"
  shift
  for line in "$@"; do echo "     $line"; done
  failed=$((failed + 1))
}

for f in "$tvplay" "$dostest"; do
  if [ ! -f "$f" ]; then
    echo "run.sh: $f is missing (cmake --build $build --target tvplay_com dos_test_com)" >&2
    exit 2
  fi
done
if ! command -v dosbox >/dev/null; then
  echo "run.sh: dosbox is not installed (scripts/deps.sh installs it)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs RUN.BAT of the directory $1 as drive C: in DOSBox, with no display, no
# sound, a HOME of its own and no standard input. $2 names the session.
run_dosbox() {
  local drive=$1 name=$2
  local conf=$work/$name.conf log=$work/$name.log
  cat >"$conf" <<EOF
[sdl]
fullscreen=false
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=normal
cputype=386
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
mount c "$drive"
c:
call RUN.BAT
exit
EOF
  mkdir -p "$work/home"
  local start end status
  start=$(date +%s%N)
  HOME=$work/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout --kill-after=10 "$session_limit" dosbox -conf "$conf" </dev/null >"$log" 2>&1
  status=$?
  end=$(date +%s%N)
  echo "== DOSBox $name session: $(( (end - start) / 1000000 )) ms"
  if [ "$status" -ne 0 ]; then
    echo "   DOSBox ended with status $status (124: killed after ${session_limit} s); its log:"
    sed 's/^/   | /' "$log" | tail -20
  fi
}

# The lines of a batch file that record the exit status of the command
# before them in $1: 0, 255, or "other". Labels stay short: DOS compares
# only their first 8 characters.
tables=0
errorlevel_table() {
  local file=$1 tag
  tables=$((tables + 1))
  tag=L$tables
  cat <<EOF
IF ERRORLEVEL 255 GOTO ${tag}_255
IF ERRORLEVEL 1 GOTO ${tag}_OTHER
ECHO 0 >$file
GOTO ${tag}_END
:${tag}_255
ECHO 255 >$file
GOTO ${tag}_END
:${tag}_OTHER
ECHO other >$file
:${tag}_END
EOF
}

# A file's contents with blanks and line ends removed; "(missing)" when absent.
word_of() {
  if [ -f "$1" ]; then tr -d ' \r\n' <"$1"; else echo "(missing)"; fi
}

dos_lines() { sed 's/$/\r/' "$@"; }

# ---------------------------------------------------------------- TVPLAY.COM

smoke_suite() {
  local c=$work/smoke
  mkdir -p "$c"
  cp "$tvplay" "$c/TVPLAY.COM"
  cp "$dostest" "$c/DOSTEST.COM"

  # The six keys, the port at 7F; written as DOS writes text files.
  local keys='Product=Tonevale_Studio_16\nPort=7F\nWavePort=534\nIRQ=9\nSBIRQ=7\nDMA=1\n'
  mkdir -p "$c/SOUND" "$c/LF" "$c/NOBREAK" "$c/CTRLZ" "$c/EMPTY"
  printf "; settings for the smoke test\n$keys" | dos_lines >"$c/SOUND/TONEVALE.INI"
  # LF lines, other case and order, a hex prefix and comments after a blank.
  printf 'dma=1 channel\nSBIRQ=7\nport=0x7f the probe target\nWAVEPORT=534\nirq=9\nPRODUCT=Tonevale\n' >"$c/LF/TONEVALE.INI"
  printf "$keys" | dos_lines | head -c -2 >"$c/NOBREAK/TONEVALE.INI"
  printf 'Product=Tonevale\r\nPort=7F\r\nWavePort=534\r\nIRQ=9\r\nSBIRQ=7\r\n\032DMA=1\r\n' >"$c/CTRLZ/TONEVALE.INI"
  # A directory of exactly 64 characters, the longest whose path fits the
  # driver's 78-byte buffer, and one of 65, which does not.
  local d64='C:\AAAAAAAA\AAAAAAAA\AAAAAAAA\AAAAAAAA\AAAAAAAA\AAAAAAAA\BBBBBBB'
  local d65='C:\AAAAAAAA\AAAAAAAA\AAAAAAAA\AAAAAAAA\AAAAAAAA\AAAAAAAA\CCCCCCCC'
  mkdir -p "$c/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/BBBBBBB" \
           "$c/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/CCCCCCCC"
  cp "$c/SOUND/TONEVALE.INI" "$c/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/BBBBBBB/"
  cp "$c/SOUND/TONEVALE.INI" "$c/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/CCCCCCCC/"

  # name | TONEVALE (empty: unset) | port 83h afterwards | what it shows
  local cases=(
    "UNSET||00|TONEVALE unset: no settings file, no probe"
    "DIR|C:\\SOUND|f5|TONEVALE=C:\\SOUND, a settings file with CR LF lines"
    "DIRSLASH|C:\\SOUND\\|f5|TONEVALE=C:\\SOUND\\: the trailing backslash dropped"
    "LFLINES|C:\\LF|f5|a settings file with LF lines, keys in any case and order"
    "NOBREAK|C:\\NOBREAK|00|a last line without a line break is never examined"
    "CTRLZ|C:\\CTRLZ|00|Ctrl-Z ends the settings file"
    "NOFILE|C:\\EMPTY|00|a directory without TONEVALE.INI"
    "DIR64|$d64|f5|a directory of 64 characters fits the path buffer"
    "DIR64S|$d64\\|f5|and with a trailing backslash"
    "DIR65|$d65|00|a directory of 65 characters does not"
  )
  {
    echo "@ECHO OFF"
    for entry in "${cases[@]}"; do
      IFS='|' read -r name value _ _ <<<"$entry"
      echo "DOSTEST outb 83 00"
      if [ -n "$value" ]; then echo "SET TONEVALE=$value"; else echo "SET TONEVALE="; fi
      echo "TVPLAY >$name.OUT"
      errorlevel_table "$name.ST"
      echo "DOSTEST inb 83 >$name.P83"
    done
    echo "SET TONEVALE="
  } | dos_lines >"$c/RUN.BAT"

  run_dosbox "$c" smoke

  local expected=$work/expected.out
  printf '\r\nTonevale Digital Audio Driver, DOS Real-Mode Version 3.50\r\n\r\nDetecting Tonevale ...\r\n\t\aTonevale Board Not Found\r\n\r\n' >"$expected"
  for entry in "${cases[@]}"; do
    IFS='|' read -r name value port what <<<"$entry"
    local problems=() got
    if ! cmp -s "$c/$name.OUT" "$expected"; then
      problems+=("console output differs; got:")
      if [ -f "$c/$name.OUT" ]; then
        while IFS= read -r line; do problems+=("  $line"); done < <(od -c "$c/$name.OUT")
      else
        problems+=("  (no output file)")
      fi
    fi
    got=$(word_of "$c/$name.ST")
    [ "$got" = 255 ] || problems+=("exit status $got, want 255")
    got=$(word_of "$c/$name.P83")
    [ "$got" = "$port" ] || problems+=("port 83h holds $got, want $port")
    if [ ${#problems[@]} -eq 0 ]; then pass "TVPLAY: $what"; else fail "TVPLAY: $what" "${problems[@]}"; fi
  done

  local size
  size=$(stat -c %s "$tvplay")
  if [ "$size" -lt "$max_com_bytes" ]; then
    pass "TVPLAY.COM is $size bytes, under 40 KB"
  else
    fail "TVPLAY.COM is $size bytes, not under 40 KB"
  fi
}

# -------------------------------------------------------------- DOSTEST.COM

runtime_suite() {
  local c=$work/runtime
  mkdir -p "$c/SUBDIR"
  cp "$dostest" "$c/DOSTEST.COM"
  printf '\000\001\002\003\004\005\006\007\010\011' >"$c/DATA10.BIN"
  perl -e 'print map { chr(($_ * 7) & 255) } 0 .. 2999' >"$c/BIG.BIN"
  printf 'ab\r\ncd\r\ne\rf\n\032gh' >"$c/TEXT.TXT"
  # Keys: a letter, Enter, a function key's 0 and scan code (F1), a capital.
  printf 'a\r\000;Q' >"$c/KEYS.TXT"
  local statuses=("0|0" "-1|255" "255|255" "256|0" "1|other")
  {
    echo "@ECHO OFF"
    echo "SET DOSTESTVAR=Value with Case=and equals"
    echo "SET DOSTESTVAR2=second"
    echo "DOSTEST First  second THIRD >RT.OUT"
    echo "SET DOSTESTVAR="
    echo "SET DOSTESTVAR2="
    echo "DOSTEST keys <KEYS.TXT >KEYS.OUT"
    local i=0
    for entry in "${statuses[@]}"; do
      IFS='|' read -r value _ <<<"$entry"
      echo "DOSTEST status $value"
      errorlevel_table "S$i.ST"
      i=$((i + 1))
    done
  } | dos_lines >"$c/RUN.BAT"

  run_dosbox "$c" runtime

  # Every line of the checks' output against the expected one, CR LF included.
  local expected
  mapfile -t expected <"$here/runtime_expected.txt"
  local got=()
  if [ -f "$c/RT.OUT" ]; then mapfile -t got <"$c/RT.OUT"; fi
  local n=${#expected[@]}
  [ ${#got[@]} -gt "$n" ] && n=${#got[@]}
  for ((k = 0; k < n; k++)); do
    local want_line=${expected[k]-} got_line=${got[k]-(no line)}
    if [ "$got_line" = "$want_line"$'\r' ]; then
      pass "DOSTEST: ${want_line#ok }"
    elif [ -z "$want_line" ] && [ $k -ge ${#expected[@]} ]; then
      fail "DOSTEST: an extra line" "got: $got_line"
    else
      fail "DOSTEST: ${want_line:-(end)}" "got: $got_line"
    fi
  done

  local keys_want
  keys_want=$(printf 'key 97\r\nkey 13\r\nkey 0\r\nkey 59\r\nkey 81\r\nkey 120\r\n')
  if [ -f "$c/KEYS.OUT" ] && [ "$(cat "$c/KEYS.OUT")" = "$keys_want" ]; then
    pass "DOSTEST: keys from a redirected stdin, each byte one key, the end x"
  else
    fail "DOSTEST: keys from a redirected stdin, each byte one key, the end x" \
      "got: $(tr '\r\n' '  ' <"$c/KEYS.OUT" 2>/dev/null)"
  fi

  local i=0
  for entry in "${statuses[@]}"; do
    IFS='|' read -r value want <<<"$entry"
    local status
    status=$(word_of "$c/S$i.ST")
    if [ "$status" = "$want" ]; then
      pass "DOSTEST: ProgramMain's $value reaches ERRORLEVEL as $want"
    else
      fail "DOSTEST: ProgramMain's $value reaches ERRORLEVEL as $want" "got $status"
    fi
    i=$((i + 1))
  done
}

smoke_suite
runtime_suite
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
