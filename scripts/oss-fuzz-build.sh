#!/usr/bin/env bash
# Builds the fuzz targets under the OSS-Fuzz / ClusterFuzzLite build contract:
# the compilers and flags come from $CC, $CXX, $CFLAGS, $CXXFLAGS, the engine
# from $LIB_FUZZING_ENGINE, and everything goes to $OUT: each target, its seed
# corpus as NAME_seed_corpus.zip (from fuzz/corpus), its options as
# NAME.options, and the firmware images the image targets run, in
# $OUT/images (from $BOARD_IMAGE_DIR, else the main build's build/images,
# else built here into $WORK). The targets find the images there by
# themselves.
#   scripts/oss-fuzz-build.sh              # every target
#   scripts/oss-fuzz-build.sh NAME...      # only these
# Exit status: 0 built, 2 a variable of the contract is missing or a name is
# unknown (one line naming it), 3 the build failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
for v in CC CXX CFLAGS CXXFLAGS LIB_FUZZING_ENGINE OUT; do
  [ -n "${!v+x}" ] || { echo "oss-fuzz-build.sh: \$$v is not set (the OSS-Fuzz build contract needs it)" >&2; exit 2; }
done
[ -n "$OUT" ] || { echo "oss-fuzz-build.sh: \$OUT is empty" >&2; exit 2; }
work=${WORK:-$root/build-oss-fuzz}
mkdir -p "$OUT" "$work"

# The image targets and the kept corpus they share with a host-build twin.
image_targets="pei_board_image_fuzz board_dxe_image_fuzz setup_item_image_fuzz"
corpus_of() {
  if [ -d "$root/fuzz/corpus/$1" ]; then echo "$root/fuzz/corpus/$1"
  elif [ -d "$root/fuzz/corpus/${1%_image_fuzz}_fuzz" ]; then echo "$root/fuzz/corpus/${1%_image_fuzz}_fuzz"
  fi
}
all_targets=$( (ls "$root/fuzz/corpus"; echo "$image_targets pei_board_fuzz board_dxe_fuzz setup_item_fuzz") | tr ' ' '\n' | sort -u)
targets=${*:-$all_targets}
for t in $targets; do
  echo "$all_targets" | grep -qx "$t" || { echo "oss-fuzz-build.sh: unknown target '$t'" >&2; exit 2; }
done

log=$work/build.log
fail() { echo "oss-fuzz-build.sh: $1 (last lines of $log follow)" >&2; tail -20 "$log" >&2; exit 3; }

# The images, for the image targets.
needs_images=0
for t in $targets; do case " $image_targets " in *" $t "*) needs_images=1 ;; esac; done
if [ $needs_images = 1 ]; then
  images=${BOARD_IMAGE_DIR:-$root/build/images}
  if [ ! -f "$images/BoardInitPei.efi" ]; then
    # The firmware build has its own toolchain flags: none of the fuzzing ones.
    images=$work/fw/images
    (env -u CFLAGS -u CXXFLAGS cmake -S "$root" -B "$work/fw" -DBOARD_TESTS=OFF >"$log" 2>&1 &&
      env -u CFLAGS -u CXXFLAGS cmake --build "$work/fw" -j"$(nproc)" --target images >>"$log" 2>&1) ||
      fail "building the firmware images failed"
  fi
  mkdir -p "$OUT/images"
  for f in BoardInitPei BoardInitDxe SetupItemDxe; do
    for x in efi map; do
      [ -f "$images/$f.$x" ] || { echo "oss-fuzz-build.sh: $images/$f.$x is missing" >&2; exit 2; }
      cp "$images/$f.$x" "$OUT/images/"
    done
  done
fi

cmake -S "$root/fuzz" -B "$work/fuzz" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="$CFLAGS" \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DFUZZ_ENGINE="$LIB_FUZZING_ENGINE" >>"$log" 2>&1 ||
  fail "configuring the fuzz targets failed"
# shellcheck disable=SC2086
make -C "$work/fuzz" -j"$(nproc)" --no-print-directory $targets >>"$log" 2>&1 || fail "building the fuzz targets failed"

for t in $targets; do
  cp "$work/fuzz/$t" "$OUT/$t"
  corpus=$(corpus_of "$t")
  rm -f "$OUT/${t}_seed_corpus.zip"
  [ -z "$corpus" ] || (cd "$corpus" && zip -q -j "$OUT/${t}_seed_corpus.zip" ./*)
  {
    echo "[libfuzzer]"
    echo "timeout = 10"
    # See fuzz/image_target.h: Unicorn keeps part of its memory map across inputs.
    case " $image_targets " in *" $t "*) echo "detect_leaks = 0" ;; esac
  } >"$OUT/$t.options"
done
echo "oss-fuzz-build.sh: $(echo $targets | wc -w) targets in $OUT"
