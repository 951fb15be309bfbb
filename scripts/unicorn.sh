#!/usr/bin/env bash
# Gives tvdos Unicorn 2.1 where the system's is older: Unicorn 2.0 sends every
# guest store through its self-modifying-code check, which makes tvdos several
# times slower. When pkg-config's Unicorn is older than 2.1, this fetches
# Debian 13's libunicorn-dev and its library with apt itself, which checks the
# archive's signature and every file's hash, using lists and a cache of its
# own: nothing on the system changes, and no root is needed. The two packages
# are unpacked, not installed, into DIR (default: .deps/unicorn in the source
# tree), which CMake prefers to the system's Unicorn. Once DIR is there, this
# does nothing. Where the fetch cannot be made (no network, no apt), it says
# so in one line and the build uses the system's Unicorn.
#   scripts/unicorn.sh [DIR]
# UNICORN_MIRROR (default http://deb.debian.org/debian) is the archive.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/.deps/unicorn}
mirror=${UNICORN_MIRROR:-http://deb.debian.org/debian}
release=trixie
wanted=2.1
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
packages=(libunicorn-dev libunicorn2t64)

case ${1:-} in
  --help)
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0 ;;
  --version)
    echo "unicorn.sh (tvplay)"
    exit 0 ;;
  -*)
    echo "unicorn.sh: unknown option $1" >&2
    exit 2 ;;
esac

# at_least VERSION MINIMUM: whether VERSION, dotted numbers, is MINIMUM or later.
at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -1)" = "$2" ]
}

[ -f "$dest/VERSION" ] && exit 0
have=$(pkg-config --modversion unicorn 2>/dev/null) || have=""
if [ -n "$have" ] && at_least "$have" "$wanted"; then
  exit 0
fi
say() { echo "unicorn.sh: $*; tvdos uses the system's Unicorn ${have:-(none)}"; }
for tool in apt-get dpkg dpkg-deb; do
  command -v "$tool" >/dev/null || { say "no $tool to fetch Unicorn $wanted with"; exit 0; }
done
[ -r "$keyring" ] || { say "no $keyring to check Debian's signature with"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources.list.d" "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
echo "deb [signed-by=$keyring] $mirror $release main" >"$work/sources.list"
# As root, apt fetches as its unprivileged user _apt, which must be able to
# write where it fetches to.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown -R _apt "$work"
fi
arch=$(dpkg --print-architecture)
apt=(apt-get -q -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/sources.list.d"
     -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
     -o "APT::Architecture=$arch" -o "APT::Architectures=$arch")
# apt-get update ends well even where it fetched nothing: the list is the proof.
"${apt[@]}" update >"$work/log" 2>&1
if ! compgen -G "$work/lists/*_Packages*" >/dev/null; then
  say "could not read Debian $release's package list from $mirror ($(grep -m1 '^[WE]: ' "$work/log" | cut -c1-160))"
  exit 0
fi
if ! (cd "$work/debs" && "${apt[@]}" download "${packages[@]/%//$release}") >"$work/log" 2>&1; then
  say "could not fetch ${packages[*]} from Debian $release ($(grep -m1 '^E: ' "$work/log" | cut -c1-120))"
  exit 0
fi

# Unpacked beside DIR and moved into place whole, so that a half-made DIR
# never counts as there; each run unpacks into a folder of its own, so that
# two builds that start at once cannot mix their files.
mkdir -p "$(dirname "$dest")" || { say "cannot make $(dirname "$dest")"; exit 0; }
stage=$(mktemp -d "$dest.new.XXXXXX") || { say "cannot unpack beside $dest"; exit 0; }
trap 'rm -rf "$work" "$stage"' EXIT
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$stage" || { say "could not unpack $(basename "$deb")"; exit 0; }
done
pc=$(find "$stage/usr/lib" -name unicorn.pc -path '*/pkgconfig/*' | head -1)
got=$(sed -n 's/^Version: *//p' "${pc:-/dev/null}")
if [ -z "$got" ] || ! at_least "$got" "$wanted"; then
  say "Debian $release has Unicorn ${got:-(none)}, not $wanted"
  exit 0
fi
# The paths relative to the .pc file, so that the tree can move.
sed -i -e 's|^libdir=.*|libdir=${pcfiledir}/..|' \
  -e "s|^includedir=.*|includedir=\${pcfiledir}/$(realpath --relative-to="$(dirname "$pc")" "$stage/usr/include")|" "$pc"
echo "$got" >"$stage/VERSION"
chmod 755 "$stage"
# Another run may have put its copy in place meanwhile: that one stays.
[ -f "$dest/VERSION" ] && exit 0
rm -rf "$dest"
mv -T "$stage" "$dest" 2>/dev/null || [ -f "$dest/VERSION" ] || { say "could not move the unpacked Unicorn to $dest"; exit 0; }
echo "unicorn.sh: Unicorn $got from Debian $release (checked by apt) unpacked into $dest for tvdos; the system's Unicorn ${have:-(none)} is left as it is"
