#!/usr/bin/env bash
# scripts/unicorn.sh fetches Unicorn 2.1 only where pkg-config's is older;
# where the fetch fails (here: an archive that is not there) it says so in
# one line, leaves nothing half-made for CMake to pick up, and ends well, so
# that the build goes on with the system's Unicorn. A tvdos linked against
# the unpacked Unicorn's shared library runs on that library, not on the
# system's one of the same name.
#   tests/unicorn_test.sh SOURCE_DIR [TVDOS UNPACKED_LIBRARY_DIR]
set -uo pipefail
source=$1
tvdos=${2:-}
unpacked_lib=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# pkg-config as the script asks it: the version in FAKE_UNICORN, or none.
mkdir "$scratch/bin"
cat >"$scratch/bin/pkg-config" <<'EOF'
#!/bin/sh
[ -n "$FAKE_UNICORN" ] && echo "$FAKE_UNICORN"
EOF
chmod +x "$scratch/bin/pkg-config"
export UNICORN_MIRROR=http://127.0.0.1:1/debian

# version | what the script does: nothing, or the one-line fallback
cases=(
  "2.1.0|nothing" "2.1.1|nothing" "2.10.0|nothing" "3.0|nothing"
  "2.0.1|fallback" "2.0.99|fallback" "|fallback"
)
for c in "${cases[@]}"; do
  version=${c%|*} want=${c#*|}
  dest=$scratch/deps-$want-$version/unicorn
  out=$(FAKE_UNICORN=$version PATH="$scratch/bin:$PATH" bash "$source/scripts/unicorn.sh" "$dest" 2>&1)
  status=$?
  [ $status -eq 0 ] || fail "Unicorn \"$version\": status $status: $out"
  [ -e "$dest" ] && fail "Unicorn \"$version\": $dest was made from an archive that is not there"
  compgen -G "$dest.new*" >/dev/null && fail "Unicorn \"$version\": $(compgen -G "$dest.new*") left behind"
  if [ "$want" = nothing ]; then
    [ -z "$out" ] || fail "Unicorn \"$version\" is new enough, yet: $out"
  elif [ "$(wc -l <<<"$out")" -ne 1 ] ||
       ! [[ $out == "unicorn.sh: "*"; tvdos uses the system's Unicorn ${version:-(none)}" ]]; then
    fail "Unicorn \"$version\", no archive: not the one line that says the system's Unicorn is used: $out"
  fi
done

# Once unpacked, it is not fetched again, whatever pkg-config says.
dest=$scratch/deps-there/unicorn
mkdir -p "$dest"
echo 2.1.1 >"$dest/VERSION"
out=$(FAKE_UNICORN=2.0.1 PATH="$scratch/bin:$PATH" bash "$source/scripts/unicorn.sh" "$dest" 2>&1)
[ -z "$out" ] || fail "an unpacked Unicorn is fetched again: $out"

if [ -n "$unpacked_lib" ] && ldd "$tvdos" | grep -q 'libunicorn\.so'; then
  loaded=$(ldd "$tvdos" | sed -n 's/.*libunicorn\.so[^ ]* => \([^ ]*\).*/\1/p')
  [ "$(dirname "$(realpath "$loaded")")" = "$(realpath "$unpacked_lib")" ] ||
    fail "tvdos, built against $unpacked_lib, loads ${loaded:-no libunicorn}"
fi

[ $failed -eq 0 ] && echo "unicorn.sh: all cases pass"
exit $failed
