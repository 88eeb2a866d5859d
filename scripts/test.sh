#!/usr/bin/env bash
# Builds everything and runs every test: the ctest entries, then a short run
# of each fuzz target. Arguments go to ctest (e.g. -R NAME, -L LABEL).
# Exit status: 0 every test passed; 1 a ctest entry or a fuzz target failed
# (its name is on the lines above); 3 the packages could not be installed or
# the build failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh || exit 3
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" "$@") || status=1
# About a minute of fuzzing over the kept corpora.
bash scripts/fuzz.sh 8 || status=1
exit $status
