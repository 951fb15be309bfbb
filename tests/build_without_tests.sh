#!/usr/bin/env bash
# A user's build without the tests (-DBUILD_TESTING=OFF) configures with no
# GoogleTest to be found, defines the programs and none of the test
# programs, and builds. Made without the DOS build (-DTVPLAY_DOS=OFF, as
# where g++-multilib is missing), its install says that TVPLAY.COM is left
# out, and why.
#   tests/build_without_tests.sh SOURCE_DIR CXX_COMPILER
set -uo pipefail
source=$1
compiler=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! cmake -S "$source" -B "$scratch/build" -DCMAKE_CXX_COMPILER="$compiler" -DBUILD_TESTING=OFF \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTVPLAY_DOS=OFF >"$scratch/configure.log" 2>&1; then
  cat "$scratch/configure.log"
  echo "FAIL: cmake -DBUILD_TESTING=OFF does not configure without GoogleTest"
  exit 1
fi
targets=$(cmake --build "$scratch/build" --target help | sed -nE 's/^\.\.\. ([^ ]+).*/\1/p')
for t in tvplay mkwav wavcheck tvtrace; do
  grep -qx "$t" <<<"$targets" || fail "no target $t"
done
for t in tvtests tvdos_tests dos_runtime_fuzz_replay $(grep -E '^replay_' <<<"$targets"); do
  grep -qx "$t" <<<"$targets" && fail "a test program is defined: $t"
done
[ -e "$scratch/build/CTestTestfile.cmake" ] && fail "tests are defined (CTestTestfile.cmake)"
grep -q 'TVPLAY.COM is not installed: TVPLAY_DOS is OFF' "$scratch/build/cmake_install.cmake" ||
  fail "the install does not say that it leaves TVPLAY.COM out"
cmake --build "$scratch/build" --target mkwav >"$scratch/build.log" 2>&1 || fail "mkwav does not build: $(tail -3 "$scratch/build.log")"
[ $failed -eq 0 ] && echo "BUILD_TESTING=OFF: the programs without GoogleTest or a test program"
exit $failed
