#!/usr/bin/env bash
# A second checkout of this source tree, in another folder and built as the
# main job builds it (the images and the boot program, release, no
# sanitizers), makes the same image files and boots the same boards to the
# same reports, text and JSON with the trace, and the same timelines, byte for
# byte, as this build.
#
#   two_checkouts_test.sh SOURCE_DIR SIMBOOT IMAGE_DIR BOARDS_DIR
#
# Exit status 0 when they agree, 1 when they do not (the difference shown),
# 3 when the second checkout cannot be built (its log shown).
set -euo pipefail
src=$1 simboot=$2 images=$3 boards=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/second-checkout.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/checkout
mkdir "$copy"
# The working tree as it stands, changes not yet committed included; no build trees.
tar -C "$src" --exclude=./build --exclude='./build-*' --exclude=./.git --exclude=__pycache__ -cf - . |
  tar -C "$copy" -xf -
# Object files are shared with other checkouts as scripts/build.sh shares them.
export CCACHE_BASEDIR="$copy" CCACHE_NOHASHDIR=1
if ! cmake -S "$copy" -B "$copy/build" -G "Unix Makefiles" -DBOARD_TESTS=OFF -DBOARD_SANITIZE=OFF \
     -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >"$scratch/build.log" 2>&1 ||
   ! cmake --build "$copy/build" -j4 --target images simboot >>"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log"
  echo "two_checkouts_test: the second checkout could not be built" >&2
  exit 3
fi

status=0
for f in BoardInitPei BoardInitDxe SetupItemDxe; do
  if ! cmp -s "$images/$f.efi" "$copy/build/images/$f.efi"; then
    echo "FAIL: $f.efi differs between the two checkouts"
    status=1
  fi
done

# Each program boots its own build's images.
boot() {
  local program=$1
  shift
  local rc=0
  "$program" "$@" >"$scratch/out" 2>"$scratch/err" || rc=$?
  echo "exit $rc"
  cat "$scratch/out"
}
for board in "" fault-sweep/healthy-rq40lv-2.json fault-sweep/strap-pads-locked-sideband-healthy.json \
             fault-sweep/no-platform-producers.json; do
  args=(--trace)
  [ -n "$board" ] && args+=(--board "$boards/$board")
  for form in text json; do
    extra=()
    [ $form = json ] && extra=(--json -)
    boot "$simboot" "${args[@]}" "${extra[@]}" --timeline "$scratch/first.timeline" >"$scratch/first"
    boot "$copy/build/tools/boot/simboot" "${args[@]}" "${extra[@]}" --timeline "$scratch/second.timeline" \
      >"$scratch/second"
    if ! cmp -s "$scratch/first" "$scratch/second"; then
      echo "FAIL: board '${board:-default}', $form report: the two checkouts differ"
      diff "$scratch/first" "$scratch/second" | head -20 || true
      status=1
    else
      echo "ok: board '${board:-default}', $form report ($(wc -l <"$scratch/first") lines) the same"
    fi
    if ! cmp -s "$scratch/first.timeline" "$scratch/second.timeline"; then
      echo "FAIL: board '${board:-default}', timeline beside the $form report: the two checkouts differ"
      cmp "$scratch/first.timeline" "$scratch/second.timeline" || true
      status=1
    fi
  done
done
exit $status
