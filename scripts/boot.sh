#!/usr/bin/env bash
# The main job: boots the simulated board. Installs only what that needs,
# builds only the images and the boot program (no tests, no sanitizers; the
# build's output is shown only if it fails), then runs the boot program with
# the arguments given (bash scripts/boot.sh --help lists them).
# SIMBOOT_SANITIZE=1 builds the boot program with the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh boot
log=build/boot-build.log
mkdir -p build
# An existing build (scripts/test.sh makes one with everything) is reused as it is.
if [ ! -f build/CMakeCache.txt ]; then
  sanitize=OFF
  [ "${SIMBOOT_SANITIZE:-0}" = 1 ] && sanitize=ON
  if ! cmake -S . -B build -G "Unix Makefiles" -DBOARD_TESTS=OFF -DBOARD_SANITIZE=$sanitize >"$log" 2>&1; then
    cat "$log" >&2
    exit 3
  fi
fi
if ! cmake --build build -j"$(nproc)" --target images simboot >"$log" 2>&1; then
  cat "$log" >&2
  echo "boot.sh: the build failed (log above, also in $log)" >&2
  exit 3
fi
exec build/tools/boot/simboot "$@"
