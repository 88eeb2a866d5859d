#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each one for a
# fixed time (seconds per target, default 8; as many at once as there are
# processors) from its kept corpus in
# fuzz/corpus/<target>. New inputs go to build-fuzz/corpus/<target>, never into
# the kept corpus; a failing input is left as build-fuzz/<target>-crash-*.
#   scripts/fuzz.sh            # the short run CI makes
#   scripts/fuzz.sh 600        # a longer run, ten minutes per target
#   scripts/fuzz.sh --compare [SECONDS]
#                              # each image target and its host-build
#                              # counterpart in turn (default 30 s each), from
#                              # the same kept corpus, executions per second
#                              # side by side
# The image targets (*_image_fuzz) run the firmware images of the main build
# (build/images, so scripts/build.sh first) or of $BOARD_IMAGE_DIR; without
# them each says so in one line and fails. Exit status: 0 all ran clean, 1 a
# target failed or found something, 2 bad arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
compare=0
if [ "${1:-}" = --compare ]; then
  compare=1
  shift
fi
seconds=${1:-$([ $compare = 1 ] && echo 30 || echo 8)}
case $seconds in
  '' | *[!0-9]*) echo "fuzz.sh: seconds: '$seconds' is not a whole number" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "fuzz.sh: usage: fuzz.sh [--compare] [SECONDS]" >&2; exit 2; }

# Image targets and the host-build target that fuzzes the same module.
image_pairs="pei_board_image_fuzz:pei_board_fuzz board_dxe_image_fuzz:board_dxe_fuzz setup_item_image_fuzz:setup_item_fuzz"

# The kept corpus of a target: its own folder, or that of the target whose
# input it shares (an image target and the host build of the same harness).
kept_corpus() {
  local t=$1
  if [ -d "fuzz/corpus/$t" ]; then echo "fuzz/corpus/$t"; return; fi
  local twin=${t%_image_fuzz}_fuzz
  [ -d "fuzz/corpus/$twin" ] && echo "fuzz/corpus/$twin"
}

# As in scripts/build.sh: compiled objects shared between checkouts on this machine.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -G "Unix Makefiles" >/dev/null
make -C build-fuzz -j2 --no-print-directory >/dev/null

# run TARGET SECONDS WORKDIR KEPT: one run; its log is build-fuzz/TARGET.log.
run() {
  local target=$1 secs=$2 work=$3 kept=$4
  mkdir -p "$work"
  build-fuzz/"$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/"$target"- \
    "$work" $kept >build-fuzz/"$target".log 2>&1
}
final() { sed -n "s/^stat::$1: *//p" "build-fuzz/$2.log"; }
why() { grep -E '^image fuzz|check failed|ERROR|SUMMARY' "build-fuzz/$1.log" | head -5 || true; }

status=0
if [ $compare = 1 ]; then
  printf '%-24s %8s   %-18s %8s   %s\n' "image target" "exec/s" "host-build target" "exec/s" "image/host"
  for pair in $image_pairs; do
    image=${pair%%:*} host=${pair#*:}
    kept=$(kept_corpus "$image")
    # Both start from the same kept corpus, each in a fresh folder of its own.
    rm -rf build-fuzz/compare/"$image" build-fuzz/compare/"$host"
    run "$image" "$seconds" build-fuzz/compare/"$image" "$kept" || { status=1; why "$image"; }
    run "$host" "$seconds" build-fuzz/compare/"$host" "$kept" || { status=1; why "$host"; }
    a=$(final average_exec_per_sec "$image") b=$(final average_exec_per_sec "$host")
    ratio=$(awk -v a="${a:-0}" -v b="${b:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')
    printf '%-24s %8s   %-18s %8s   %s\n' "$image" "${a:-?}" "$host" "${b:-?}" "$ratio"
  done
  exit $status
fi

targets=$(for kept in fuzz/corpus/*/; do basename "$kept"; done)
for pair in $image_pairs; do
  case " $targets " in *" ${pair%%:*} "*) ;; *) targets="$targets ${pair%%:*}" ;; esac
done
# One target per processor at a time; the results in order once all have run.
for target in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  rm -f build-fuzz/"$target".status
  (if run "$target" "$seconds" build-fuzz/corpus/"$target" "$(kept_corpus "$target")"; then
    echo ok; else echo FAILED; fi >build-fuzz/"$target".status) &
done
wait
for target in $targets; do
  result=$(cat build-fuzz/"$target".status 2>/dev/null || echo FAILED)
  [ "$result" = ok ] || status=1
  runs=$(final number_of_executed_units "$target")
  cov=$(grep -o 'cov: [0-9]*' "build-fuzz/$target.log" | tail -1 || true)
  echo "fuzz $target: $result, ${runs:-0} runs in ${seconds}s, ${cov:-cov: ?}"
  [ "$result" = ok ] || why "$target"
done
exit $status
