#!/usr/bin/env bash
# oss_fuzz_build_test.sh ROOT IMAGES WORK: see CMakeLists.txt beside this.
set -uo pipefail
root=$1 images=$2 work=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # check WHAT CONDITION...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
one_line() { [ "$(wc -l <"$1")" -eq 1 ] && grep -q "$2" "$1"; }

# The contract's variables, with local values as a ClusterFuzzLite builder sets them.
export CC=clang CXX=clang++ LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT=$tmp/out WORK=$work
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
export BOARD_IMAGE_DIR=$images CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

env -u OUT bash "$root/scripts/oss-fuzz-build.sh" pei_board_image_fuzz 2>"$tmp/err"
check "a missing \$OUT is refused with status 2" test $? -eq 2
check "... in one line naming it" one_line "$tmp/err" 'OUT'

bash "$root/scripts/oss-fuzz-build.sh" pei_board_image_fuzz >"$tmp/build" 2>&1
check "the build script builds the PEI image target" test $? -eq 0
check "... the target" test -x "$OUT/pei_board_image_fuzz"
check "... its seed corpus" unzip -tq "$OUT/pei_board_image_fuzz_seed_corpus.zip"
check "... its options" grep -qx "detect_leaks = 0" "$OUT/pei_board_image_fuzz.options"
check "... the images beside it" test -f "$OUT/images/BoardInitPei.efi" -a -f "$OUT/images/BoardInitPei.map"

# The target as a runner starts it: from elsewhere, no image folder named.
mkdir -p "$tmp/seeds" "$tmp/run"
unzip -q "$OUT/pei_board_image_fuzz_seed_corpus.zip" -d "$tmp/seeds"
(cd "$tmp/run" && env -u BOARD_IMAGE_DIR "$OUT/pei_board_image_fuzz" -max_total_time=4 -print_final_stats=1 \
  "$tmp/seeds" >"$tmp/fuzz" 2>&1)
check "the built target runs 4 s from its seeds" test $? -eq 0
check "... and executes inputs" grep -q "stat::number_of_executed_units: *[1-9]" "$tmp/fuzz"

# Bad images: one line, status 2, nothing run.
bad=$tmp/bad
refused() {  # refused WHAT PATTERN
  BOARD_IMAGE_DIR=$bad "$OUT/pei_board_image_fuzz" -runs=1 >"$tmp/out.txt" 2>"$tmp/err.txt"
  local st=$?
  check "$1: status 2" test $st -eq 2
  check "$1: one line saying so" one_line "$tmp/err.txt" "$2"
}
mkdir -p "$bad"
refused "a missing image" "BoardInitPei.efi: cannot open the image"
cp "$images/BoardInitPei.efi" "$bad/"
refused "an image without its map" "BoardInitPei.map: cannot open the linker map"
head -c 300 "$images/BoardInitPei.efi" >"$bad/BoardInitPei.efi"
cp "$images/BoardInitPei.map" "$bad/"
refused "a truncated image" "BoardInitPei.efi: "
cp "$images/BoardInitPei.efi" "$bad/"
cp "$images/SetupItemDxe.map" "$bad/BoardInitPei.map"
refused "another image's map" "not this image's"
cp "$images/BoardInitDxe.efi" "$bad/BoardInitPei.efi"
cp "$images/BoardInitDxe.map" "$bad/BoardInitPei.map"
refused "an image for the other machine" "machine type"
[ $failures -eq 0 ] || { echo "$failures checks failed; the build's log: $work/build.log"; exit 1; }
