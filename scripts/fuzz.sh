#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each one for a
# fixed time (seconds per target, default 8: about 100 s for all twelve) from
# its kept corpus in fuzz/corpus/<target>. New inputs go to build-fuzz/corpus/<target>, never into
# the kept corpus; a failing input is left as build-fuzz/<target>-crash-*.
#   scripts/fuzz.sh            # the short run CI makes
#   scripts/fuzz.sh 600        # a longer run, ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}
# As in scripts/build.sh: compiled objects shared between checkouts on this machine.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -G "Unix Makefiles" >/dev/null
make -C build-fuzz -j2 --no-print-directory >/dev/null
status=0
for kept in fuzz/corpus/*/; do
  target=$(basename "$kept")
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  log=build-fuzz/$target.log
  if build-fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix=build-fuzz/"$target"- \
      "$work" "$kept" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  echo "fuzz $target: $result, ${runs:-0} runs in ${seconds}s, ${cov:-cov: ?}"
  [ "$result" = ok ] || grep -E 'check failed|ERROR|SUMMARY' "$log" | head -5
done
exit $status
