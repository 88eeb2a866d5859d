#!/usr/bin/env bash
# The main job: boots the simulated board. Installs only what that needs,
# builds only the images, their packages and the boot program (no tests, no sanitizers; the
# build's output is shown only if it fails), then runs the boot program with
# the arguments given (bash scripts/boot.sh --help lists them).
# SIMBOOT_SANITIZE=1 builds the boot program with the sanitizers. With
# --host-build the 32-bit host build and its packages are added on demand.
set -euo pipefail
cd "$(dirname "$0")/.."
host=0
for a in "$@"; do
  [ "$a" = --host-build ] && host=1
done
# Missing packages: one line, apt's output in build/setup.log; exit status 3
# when they cannot be installed.
if [ $host = 1 ]; then bash scripts/setup.sh host; else bash scripts/setup.sh boot; fi
log=build/boot-build.log
mkdir -p build
# An existing build (scripts/test.sh makes one with everything) is reused as it
# is; one configured before qemu-i386 was installed is configured again.
if [ ! -f build/CMakeCache.txt ] ||
   { [ $host = 1 ] && grep -q '^QEMU_I386:FILEPATH=.*NOTFOUND' build/CMakeCache.txt; }; then
  # No debug information unless the sanitizers need it for their reports: it
  # costs a third of the compile time (scripts/test.sh builds with it).
  configure=(-DBOARD_TESTS=OFF -DBOARD_SANITIZE=OFF
             -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
  [ "${SIMBOOT_SANITIZE:-0}" = 1 ] &&
    configure=(-DBOARD_TESTS=OFF -DBOARD_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ -f build/CMakeCache.txt ] && configure=()
  if ! cmake -S . -B build -G "Unix Makefiles" "${configure[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    exit 3
  fi
fi
# The packages (.ffs, .te.ffs, .depex, with fwpack and the size report) come
# along: what the .inf files name is there after every build.
targets=(images fw_packages size_report simboot)
[ $host = 1 ] && targets+=(simboot_host_build)
if ! cmake --build build -j"$(nproc)" --target "${targets[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "boot.sh: the build failed (log above, also in $log)" >&2
  exit 3
fi
exec build/tools/boot/simboot "$@"
